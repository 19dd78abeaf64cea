ALTER TABLE routines ADD COLUMN condition TEXT;
ALTER TABLE routines ADD COLUMN watermark TEXT;
