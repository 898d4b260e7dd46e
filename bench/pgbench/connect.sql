-- A new connection per transaction (pgbench -C): what is measured is opening it.
SELECT 1;
