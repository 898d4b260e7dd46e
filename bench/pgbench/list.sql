-- The statement of one list (100 live posts).
SELECT * FROM "posts" WHERE "posts"."deleted_at" IS NULL;
