-- The text of the user's and the assistant's items, kept in step with transcript_items by the
-- two triggers. There is no update trigger: an item replaced in place keeps its indexed text.
CREATE VIRTUAL TABLE transcript_search USING fts5(
    text,
    item_id UNINDEXED,
    bot_id UNINDEXED,
    tokenize = 'unicode61 remove_diacritics 2'
);

CREATE TRIGGER transcript_search_insert AFTER INSERT ON transcript_items
WHEN json_extract(new.content, '$.kind') IN ('user', 'assistant')
BEGIN
    INSERT INTO transcript_search (text, item_id, bot_id)
    VALUES (json_extract(new.content, '$.text'), new.id, new.thread_id);
END;

CREATE TRIGGER transcript_search_delete AFTER DELETE ON transcript_items
BEGIN
    DELETE FROM transcript_search WHERE item_id = old.id;
END;

-- Items written before this script.
INSERT INTO transcript_search (text, item_id, bot_id)
SELECT json_extract(content, '$.text'), id, thread_id
FROM transcript_items
WHERE json_extract(content, '$.kind') IN ('user', 'assistant');
