-- The table every benchmark run starts from: the posts table exactly as the function's migration
-- creates it (made here when missing), emptied with its id sequence, then :posts posts with ids 1 to
-- :posts. Used by the benchmark harness and scripts/bench alike (psql -v posts=N -f this file).
SET client_min_messages = warning;
CREATE TABLE IF NOT EXISTS "posts" ("id" bigserial,"created_at" timestamptz,"updated_at" timestamptz,"deleted_at" timestamptz,"title" text,"body" text,PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_posts_deleted_at" ON "posts" ("deleted_at");
TRUNCATE "posts" RESTART IDENTITY;
INSERT INTO "posts" ("created_at","updated_at","title","body")
  SELECT now(), now(), 'Post number ' || i, 'The body of post number ' || i || '.'
  FROM generate_series(1, :posts) AS i;
VACUUM ANALYZE "posts";
