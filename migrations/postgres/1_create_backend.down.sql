DROP INDEX IF EXISTS backend_name_unique;
DROP TABLE backend;
