-- The statement of one read by id, for a random one of the 100 live posts.
\set id random(1, 100)
SELECT * FROM "posts" WHERE "posts"."id" = :id AND "posts"."deleted_at" IS NULL ORDER BY "posts"."id" LIMIT 1;
