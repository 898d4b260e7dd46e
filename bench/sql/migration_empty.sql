-- What the cold start's schema migration sends to an empty database (existence query, table,
-- index), with its parameters written in as literals. Timed by the benchmarks with psql's \timing on
-- a fresh connection, after the table has been dropped.
SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND table_name = 'posts' AND table_type = 'BASE TABLE';
CREATE TABLE "posts" ("id" bigserial,"created_at" timestamptz,"updated_at" timestamptz,"deleted_at" timestamptz,"title" text,"body" text,PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS "idx_posts_deleted_at" ON "posts" ("deleted_at");
