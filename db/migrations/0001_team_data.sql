-- The leader's workspace: one row per leader holding the whole state document.
--
-- The document is stored exactly as the workspace sends it; the server never
-- normalises it. Only its outer form is checked (a JSON object), so that a broken
-- write is refused instead of replacing the leader's data with something the
-- workspace cannot load.

create table public.team_data (
  user_id    uuid primary key references auth.users (id) on delete cascade,
  data       jsonb not null check (jsonb_typeof(data) = 'object'),
  updated_at timestamptz not null default now()
);

-- Documents reach megabytes (road routes are kept whole) and are read and
-- rewritten whole on every save and every mechanic's tap: LZ4 packs and unpacks
-- them several times faster than the default, where the server offers it.
do $$
begin
  alter table public.team_data alter column data set compression lz4;
exception when feature_not_supported or invalid_parameter_value then
  null;
end $$;

comment on table public.team_data is
  'One row per team leader: the workspace state document and the time of its last write.';

-- Each leader reads and writes only their own row. Mechanics reach their leader's
-- row only through the usage procedures, never through the table.
alter table public.team_data enable row level security;

create policy team_data_select_own on public.team_data
  for select to authenticated
  using (user_id = (select auth.uid()));

create policy team_data_insert_own on public.team_data
  for insert to authenticated
  with check (user_id = (select auth.uid()));

create policy team_data_update_own on public.team_data
  for update to authenticated
  using (user_id = (select auth.uid()))
  with check (user_id = (select auth.uid()));

-- Hosted projects grant everything on new public tables by default: take it back
-- and give the signed-in role exactly what the workspace uses (read and upsert).
revoke all on table public.team_data from public, anon, authenticated;
grant select, insert, update on table public.team_data to authenticated;

-- Open workspaces follow their row through change notifications.
alter publication supabase_realtime add table public.team_data;
