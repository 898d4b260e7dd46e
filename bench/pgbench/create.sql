-- The statements of one create, as pgbench sends them (-M prepared); :title and :body come from -D,
-- the instants from the server's clock.
BEGIN;
INSERT INTO "posts" ("created_at","updated_at","deleted_at","title","body") VALUES (now(),now(),NULL,:title,:body) RETURNING "id";
COMMIT;
