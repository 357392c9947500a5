-- The hosted database of the cloud sync as the stand-in serves it: the tables the program reads
-- and writes, the remote tasks, and the two functions. Every row is limited to its user by row
-- security: tables with a user_id column directly (the column defaults to the signed-in user),
-- the others through the service they belong to. The REST layer runs each request as the role
-- cloud_user with the setting app.user_id naming the signed-in user ('' before sign-in).

CREATE FUNCTION current_user_id() RETURNS text LANGUAGE sql STABLE AS
$$ SELECT coalesce(current_setting('app.user_id', true), '') $$;

CREATE TABLE entities (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  user_id text NOT NULL DEFAULT current_user_id(),
  name text NOT NULL,
  emoji text
);

CREATE TABLE services (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  user_id text NOT NULL DEFAULT current_user_id(),
  entity_id text REFERENCES entities(id) ON DELETE CASCADE,
  name text NOT NULL,
  emoji text,
  local_startup_id text
);

-- The rows of a service the signed-in user owns.
CREATE FUNCTION owns_service(p_service_id text) RETURNS boolean LANGUAGE sql STABLE AS
$$ SELECT EXISTS (SELECT 1 FROM services s WHERE s.id = p_service_id AND s.user_id = current_user_id()) $$;

CREATE TABLE records (
  id text PRIMARY KEY,
  service_id text NOT NULL REFERENCES services(id) ON DELETE CASCADE,
  kind text,
  title text,
  domain text,
  ts bigint
);

CREATE TABLE needs_you (
  id bigserial PRIMARY KEY,
  service_id text NOT NULL REFERENCES services(id) ON DELETE CASCADE,
  pane_label text,
  reason text,
  waiting_since_ms bigint
);

CREATE TABLE workbench_tasks (
  id text PRIMARY KEY,
  service_id text NOT NULL REFERENCES services(id) ON DELETE CASCADE,
  zone text,
  title text,
  goal text,
  agent text,
  branch text,
  worktree_path text,
  status text,
  risk_files jsonb,
  tests jsonb,
  last_note text,
  created_at bigint,
  updated_at bigint
);

CREATE TABLE checklist_checks (
  service_id text NOT NULL REFERENCES services(id) ON DELETE CASCADE,
  item_id text NOT NULL,
  checked boolean NOT NULL DEFAULT false,
  updated_at bigint,
  UNIQUE (service_id, item_id)
);

CREATE TABLE custom_agents (
  service_id text NOT NULL REFERENCES services(id) ON DELETE CASCADE,
  key text NOT NULL,
  name text,
  brief text,
  UNIQUE (service_id, key)
);

CREATE TABLE widget_kv (
  service_id text NOT NULL REFERENCES services(id) ON DELETE CASCADE,
  user_id text NOT NULL DEFAULT current_user_id(),
  key text NOT NULL,
  value text,
  updated_at bigint,
  UNIQUE (service_id, user_id, key)
);

CREATE TABLE cockpit_endpoints (
  user_id text PRIMARY KEY DEFAULT current_user_id(),
  remote_url text,
  local_url text,
  updated_at bigint
);

-- Coding requests queued by the companion web application for the program's remote worker.
CREATE TABLE remote_tasks (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  user_id text NOT NULL DEFAULT current_user_id(),
  service_id text REFERENCES services(id) ON DELETE CASCADE,
  prompt text NOT NULL,
  status text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'running', 'done', 'failed')),
  claimed_at bigint,
  result jsonb,
  error text,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE ROLE cloud_user NOLOGIN;
GRANT USAGE ON SCHEMA public TO cloud_user;
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO cloud_user;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO cloud_user;

DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['entities', 'services', 'cockpit_endpoints'] LOOP
    EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('CREATE POLICY own ON %I USING (user_id = current_user_id()) '
                   'WITH CHECK (user_id = current_user_id())', t);
  END LOOP;
  FOREACH t IN ARRAY ARRAY['widget_kv', 'remote_tasks'] LOOP
    EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('CREATE POLICY own ON %I USING (user_id = current_user_id() AND '
                   '(service_id IS NULL OR owns_service(service_id))) '
                   'WITH CHECK (user_id = current_user_id() AND '
                   '(service_id IS NULL OR owns_service(service_id)))', t);
  END LOOP;
  FOREACH t IN ARRAY ARRAY['records', 'needs_you', 'workbench_tasks', 'checklist_checks',
                           'custom_agents'] LOOP
    EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('CREATE POLICY own ON %I USING (owns_service(service_id)) '
                   'WITH CHECK (owns_service(service_id))', t);
  END LOOP;
END $$;

-- A service under one of the user's entities: answers a list of one row {id, entity_id}.
CREATE FUNCTION create_service(p_entity_id text, p_name text, p_emoji text) RETURNS jsonb
LANGUAGE plpgsql AS $$
DECLARE sid text;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM entities WHERE id = p_entity_id) THEN
    RAISE EXCEPTION 'entity % not found', p_entity_id USING ERRCODE = 'P0002';
  END IF;
  INSERT INTO services (entity_id, name, emoji) VALUES (p_entity_id, p_name, p_emoji) RETURNING id INTO sid;
  RETURN jsonb_build_array(jsonb_build_object('id', sid, 'entity_id', p_entity_id));
END $$;

-- A new entity and its first service: answers one row {id (the service), entity_id}.
CREATE FUNCTION create_workspace(p_entity_name text, p_service_name text, p_emoji text) RETURNS jsonb
LANGUAGE plpgsql AS $$
DECLARE eid text; sid text;
BEGIN
  INSERT INTO entities (name, emoji) VALUES (p_entity_name, p_emoji) RETURNING id INTO eid;
  INSERT INTO services (entity_id, name, emoji) VALUES (eid, p_service_name, p_emoji) RETURNING id INTO sid;
  RETURN jsonb_build_object('id', sid, 'entity_id', eid);
END $$;

GRANT EXECUTE ON FUNCTION create_service(text, text, text), create_workspace(text, text, text),
  current_user_id(), owns_service(text) TO cloud_user;
