-- The statements of one soft delete; ids go up by one per transaction from -D id=N (pgbench keeps a
-- client's variables from one transaction to the next), so each deletes one live post.
\set id :id + 1
BEGIN;
UPDATE "posts" SET "deleted_at"=now() WHERE "posts"."id" = :id AND "posts"."deleted_at" IS NULL;
COMMIT;
