-- Indexes that only make reads faster. They change no meaning and are not part of the schema
-- version: they are created after the migrations at every read-write open, so a file made
-- elsewhere at the current version gains them there, and a read-only handle uses them when they
-- are present and reads correctly without them. Each statement they serve spells its condition
-- with the same expression text as the index, or the planner cannot match the two.

-- "Running since" in every read of a bot: the newest run of the bot that is still running.
-- Only running runs are in it, so it stays a few rows whatever the number of runs.
CREATE INDEX IF NOT EXISTS runs_running ON runs(bot_id, started_at DESC) WHERE status = 'running';

-- The latest run of a trigger (a routine's or a task's), and the proposals of a trigger's runs.
CREATE INDEX IF NOT EXISTS runs_trigger ON runs(trigger, started_at DESC);

-- The twin search of every new proposal: the same bot and fingerprint, newest first. The bare
-- pair would take the pending count in every read of a bot away from actions_pending_once.
CREATE INDEX IF NOT EXISTS actions_twins ON actions(bot_id, content_hash, created_at DESC);

-- The proposals and rehearsals of one run.
CREATE INDEX IF NOT EXISTS actions_run ON actions(run_id) WHERE run_id IS NOT NULL;

-- The rejected and edited proposals of one run: whether a completed run is still untouched. A
-- decision that may change it asks whether another of the run's proposals touches it, and
-- walking all of them made a rejection cost in proportion to the run's proposals.
CREATE INDEX IF NOT EXISTS actions_run_touching ON actions(run_id) WHERE status = 'rejected' OR edited = 1;

-- The approved proposals not carried out yet, which every start reads: the scheduled ones in the
-- order they are due, and the ones being carried out when the last daemon stopped, which it marks
-- uncertain. A handful at most, found without reading every proposal there is.
CREATE INDEX IF NOT EXISTS actions_in_hand ON actions(status, execute_at)
WHERE status = 'scheduled' OR status = 'executing';

-- The audit rows of one run, for audit records and the tool calls of a run.
CREATE INDEX IF NOT EXISTS audit_log_run ON audit_log(run_id) WHERE run_id IS NOT NULL;

-- The routine a webhook call is for, and the routines waiting for a bot's run to finish.
-- json_extract fails on text that is not JSON, and an index computes its expressions for every
-- row written: json_valid comes first, so a condition that does not parse (written by another
-- program) is left out of the index instead of failing this script or every later write of
-- its row. Only that row's own reading fails, as before.
CREATE INDEX IF NOT EXISTS routines_webhook_token ON routines(json_extract(condition, '$.token'))
WHERE json_valid(condition) AND json_extract(condition, '$.kind') = 'webhook';
CREATE INDEX IF NOT EXISTS routines_run_finished_bot ON routines(json_extract(condition, '$.bot'))
WHERE json_valid(condition) AND json_extract(condition, '$.kind') = 'run_finished';

-- The away summary's line: the newest assistant item of a thread since a time, without reading
-- the items of every other kind in between.
CREATE INDEX IF NOT EXISTS transcript_items_assistant ON transcript_items(thread_id, seq, created_at)
WHERE content LIKE '{"kind":"assistant"%';

-- The proposal lists of the app and the spoken status, newest first: everybody's (all, and only
-- the pending ones) and one bot's pending ones. The pending indexes hold only what waits, so they
-- stay small however many proposals were decided.
CREATE INDEX IF NOT EXISTS actions_created ON actions(created_at DESC);
CREATE INDEX IF NOT EXISTS actions_pending_created ON actions(created_at DESC) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS actions_bot_pending ON actions(bot_id, created_at DESC) WHERE status = 'pending';

-- The same items by their times: whether a thread has an assistant item since a time, when its
-- newest one is older (the away summary's line of a bot that said nothing since).
CREATE INDEX IF NOT EXISTS transcript_items_assistant_time ON transcript_items(thread_id, created_at, seq)
WHERE content LIKE '{"kind":"assistant"%';

-- The bot list in its order, most recently active first: walked in order, the rows need no sort,
-- which would copy every bot with its instructions into a temporary file and back.
CREATE INDEX IF NOT EXISTS bots_listed ON bots(COALESCE(last_activity_at, created_at) DESC) WHERE archived = 0;

-- The decided proposals of a period, by the time they were decided (or made, for rows from before
-- that time was kept): the monthly summary's counts and list, and audit records of a period. Only
-- what was decided is in it, by the expression those reads spell.
CREATE INDEX IF NOT EXISTS actions_decided ON actions(COALESCE(decided_at, created_at))
WHERE status NOT IN ('pending', 'simulated');

-- A bot's rejections the user gave a reason for, latest first: what each new reason learns from.
-- Only those rows are in it, so it stays small however many proposals the bot made.
CREATE INDEX IF NOT EXISTS actions_rejected_with_reason ON actions(bot_id, decided_at DESC)
WHERE status = 'rejected' AND reject_reason IS NOT NULL;
