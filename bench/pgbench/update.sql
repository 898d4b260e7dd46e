-- The statements of one update of a random live post: the lookup, then the write in its bracket.
\set id random(1, 100)
SELECT * FROM "posts" WHERE "posts"."id" = :id AND "posts"."deleted_at" IS NULL ORDER BY "posts"."id" LIMIT 1;
BEGIN;
UPDATE "posts" SET "updated_at"=now(),"title"=:title,"body"=:body WHERE "posts"."deleted_at" IS NULL AND "id" = :id;
COMMIT;
