-- A mechanic's tap counts exactly once, and every change of a pilot's counts is kept.
--
-- Tap ids. The mechanic page gives every tap an id of its own before it is sent, and sends it
-- again, unchanged, until an answer arrives: a phone at the track loses answers. A call with an
-- id that was already applied changes nothing and gives the first call's answer again. Applied
-- ids are kept for 14 days (a page keeps unsent taps only while it is open, and a phone left in a
-- pocket for a weekend still gets its answer); older ones are removed a few at a time by the
-- calls that add new ones, so the table holds about two weeks of taps and pruning never costs a
-- call more than an index probe and a handful of deletions.
--
-- History. Each change of a count is a row of public.usage_history: a mechanic's tap (with its
-- tap id), a change the leader made in the workspace, or the leader's reset of a pilot's parts.
-- The leader reads the team's rows, a mechanic reads their own; nobody writes the table: rows
-- come only from record_part_usage and from a trigger on team_data.
--
-- The leader's own changes live in the document the workspace writes whole, so the trigger
-- compares the stored settlement.usage with the new one on each write of the row and records
-- the counts that differ. This is sound because the workspace's writes are conditional on the
-- row it last saw: a write that lands replaces exactly the row it was based on, merged, so the
-- difference is the leader's own changes and never a mechanic's taps taken along. The trigger
-- does not run for record_part_usage's own write (it marks its transaction), so a tap pays
-- nothing for it. A reset (the workspace's "return the pilot's parts to stock") is told apart
-- from lowering counts by the mark the workspace leaves with it in the document,
-- settlement.usageResetAt[pilot id]: a write that changes a pilot's mark is recorded as the reset
-- of every count the pilot had, followed by the counts the write leaves (changes made after the
-- reset and pushed with it).

create table app_private.usage_taps (
  tap_id      uuid primary key,
  member_id   uuid not null,
  pilot_id    bigint not null,
  part_id     bigint not null,
  delta       integer not null,
  count_after numeric not null,
  applied_at  timestamptz not null default now()
);
create index usage_taps_applied_idx on app_private.usage_taps (applied_at);
alter table app_private.usage_taps enable row level security;
revoke all on app_private.usage_taps from public, anon, authenticated;


-- A row's id numbers the rows of its pilot in its team (1, 2, 3, ... in the order they were
-- written); the writers give it under the lock on the team's row that each of them holds. An id
-- from a sequence of all teams would let every reader count, by the gaps between their own
-- rows' ids, the changes other teams (and the team's other pilots) made in between.
create table public.usage_history (
  leader_id    uuid not null references public.team_data (user_id) on delete cascade,
  pilot_id     bigint not null,
  id           bigint not null,
  part_id      bigint not null,
  delta        numeric not null,
  count_after  numeric not null,
  kind         text not null check (kind in ('tap', 'leader', 'reset')),
  member_id    uuid,
  member_email text,
  tap_id       uuid,
  recorded_at  timestamptz not null,
  primary key (leader_id, pilot_id, id)
);
create index usage_history_team_idx on public.usage_history (leader_id, pilot_id, recorded_at);
create index usage_history_member_idx on public.usage_history (member_id, recorded_at);

comment on table public.usage_history is
  'Every change of a pilot''s used count: mechanics'' taps, the leader''s changes and resets. Written only by the procedures.';

alter table public.usage_history enable row level security;

create policy usage_history_select_team_or_own on public.usage_history
  for select to authenticated
  using (leader_id = (select auth.uid()) or member_id = (select auth.uid()));

revoke all on table public.usage_history from public, anon, authenticated;
grant select on table public.usage_history to authenticated;

-- The last id of a pilot's rows (0 before the first). Only for writers that hold the lock on the
-- team's row, so that no other writer numbers the same pilot at the same time. Written as the
-- last entry of the key's index (max() may be planned as a scan of all the pilot's rows).
create function app_private.last_history_id(p_leader_id uuid, p_pilot_id bigint) returns bigint
language sql stable as $$
  select coalesce((select h.id from public.usage_history h
                    where h.leader_id = p_leader_id and h.pilot_id = p_pilot_id
                    order by h.id desc
                    limit 1), 0)
$$;
revoke all on function app_private.last_history_id(uuid, bigint) from public, anon, authenticated;


-- The procedure of 0005 (the same checks, accounting and in-place change of the document) with
-- the tap id and the history row. It now answers with the count of the pilot's part after the
-- call, {"count": n}, which lets the page show the server's figure; a repeated id gets the count
-- its first call answered. The signature changes, so the old one is dropped first (callers that
-- pass three arguments reach the new one, whose tap id defaults to none).
drop function public.record_part_usage(bigint, bigint, integer);

create function public.record_part_usage(p_pilot_id bigint, p_part_id bigint, p_delta integer,
                                         p_tap_id uuid default null) returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  c_keep_taps     constant interval := interval '14 days';
  v_uid           uuid := app_private.require_user();
  v_member        app_private.team_members;
  v_tap           app_private.usage_taps;
  v_pilot_key     text := p_pilot_id::text;
  v_part_key      text := p_part_id::text;
  v_data          jsonb;
  v_prev_at       timestamptz;
  v_at            timestamptz;
  v_settlement    jsonb;
  v_part_index    integer;
  v_part          jsonb;
  v_usage         jsonb;
  v_sourced_all   jsonb;
  v_pilot_usage   jsonb;
  v_pilot_sourced jsonb;
  v_old_sourced   jsonb;
  v_count         numeric;
  v_sourced       numeric;
  v_stock         numeric;
  v_moved         numeric := 0;  -- units out of stock (+) or back into it (-)
begin
  -- A tap already applied is answered before anything else is looked at, so that its answer
  -- stays the same even when the member has been removed since.
  if p_tap_id is not null then
    select * into v_tap from app_private.usage_taps where tap_id = p_tap_id;
    if found then
      return app_private.repeated_tap_answer(v_tap, v_uid, p_pilot_id, p_part_id, p_delta);
    end if;
  end if;

  v_member := app_private.require_membership();
  if p_pilot_id is null or p_part_id is null then
    raise exception 'Hiányzik a pilóta vagy az alkatrész azonosítója.';
  end if;
  if p_delta is null or p_delta not in (1, -1) then
    raise exception 'A darabszám egyszerre csak eggyel változhat (+1 vagy −1).';
  end if;
  if v_member.pilot_id is not null and v_member.pilot_id <> p_pilot_id then
    raise exception 'Ennek a pilótának nem rögzíthetsz alkatrészt.' using errcode = '42501';
  end if;

  -- The row is locked for the change, so concurrent taps all count. The document is
  -- unpacked once, here; everything below works on that copy.
  select data, updated_at into v_data, v_prev_at
    from public.team_data where user_id = v_member.leader_id
     for update;

  -- The same tap sent twice at once (a retry while the first try was still running): the
  -- first holds the row until it commits, so the second finds its id now.
  if p_tap_id is not null then
    select * into v_tap from app_private.usage_taps where tap_id = p_tap_id;
    if found then
      return app_private.repeated_tap_answer(v_tap, v_uid, p_pilot_id, p_part_id, p_delta);
    end if;
  end if;

  if app_private.find_by_id(v_data -> 'pilots', p_pilot_id) is null then
    raise exception 'Ez a pilóta nem szerepel a csapatban.';
  end if;
  v_settlement := v_data -> 'settlement';
  if jsonb_typeof(v_settlement) is distinct from 'object' then
    raise exception 'A csapat adataiban nincs elszámolás, ezért most nem lehet rögzíteni.';
  end if;
  select l.ord - 1, l.e into v_part_index, v_part
    from app_private.list_elements(v_settlement -> 'catalog') as l
   where app_private.id_matches(l.e -> 'id', p_part_id)
   order by l.ord
   limit 1;
  if v_part is null then
    raise exception 'Ez az alkatrész nem szerepel a csapat katalógusában.';
  end if;

  v_usage         := app_private.object_or_empty(v_settlement -> 'usage', 'settlement.usage');
  v_sourced_all   := app_private.object_or_empty(v_settlement -> 'stockSourced', 'settlement.stockSourced');
  v_pilot_usage   := app_private.object_or_empty(v_usage -> v_pilot_key, 'settlement.usage.' || v_pilot_key);
  v_old_sourced   := app_private.object_or_empty(v_sourced_all -> v_pilot_key, 'settlement.stockSourced.' || v_pilot_key);
  v_pilot_sourced := v_old_sourced;
  v_count   := app_private.count_or_zero(v_pilot_usage -> v_part_key, 'használt darabszám');
  v_sourced := app_private.count_or_zero(v_pilot_sourced -> v_part_key, 'raktárból vett darabszám');
  v_stock   := app_private.count_or_zero(v_part -> 'stock', 'készlet');

  if p_delta = -1 and v_count <= 0 then
    -- Nothing to lower; the call still counts as a write for the watchers, and the stored
    -- document is kept as it is (not even rewritten).
    v_data := null;
  else
    if p_delta = 1 then
      v_count := v_count + 1;
      if v_stock >= 1 then
        v_moved := 1;
      end if;
    else
      v_count := greatest(v_count - 1, 0);
      if v_sourced > 0 then
        v_moved := -least(1, v_sourced);
      end if;
    end if;
    v_sourced := v_sourced + v_moved;

    if v_count = 0 then
      v_pilot_usage := v_pilot_usage - v_part_key;
      v_pilot_sourced := v_pilot_sourced - v_part_key;
    else
      v_pilot_usage := v_pilot_usage || jsonb_build_object(v_part_key, v_count);
      if v_sourced > 0 then
        v_pilot_sourced := v_pilot_sourced || jsonb_build_object(v_part_key, v_sourced);
      else
        v_pilot_sourced := v_pilot_sourced - v_part_key;
      end if;
    end if;

    -- The pilot's usage entry (the usage map itself where the document had none, or null).
    if jsonb_typeof(v_settlement -> 'usage') = 'object' then
      v_settlement := jsonb_set(v_settlement, array['usage', v_pilot_key], v_pilot_usage);
    else
      v_settlement := v_settlement || jsonb_build_object('usage', jsonb_build_object(v_pilot_key, v_pilot_usage));
    end if;
    -- The sourced entry only where it changed, so a document without a sourced map keeps
    -- lacking it until a unit actually comes out of stock.
    if v_pilot_sourced is distinct from v_old_sourced then
      if jsonb_typeof(v_settlement -> 'stockSourced') = 'object' then
        v_settlement := jsonb_set(v_settlement, array['stockSourced', v_pilot_key], v_pilot_sourced);
      else
        v_settlement := v_settlement || jsonb_build_object('stockSourced', jsonb_build_object(v_pilot_key, v_pilot_sourced));
      end if;
    end if;
    if v_moved <> 0 then
      v_settlement := jsonb_set(v_settlement, array['catalog', v_part_index::text, 'stock'], to_jsonb(v_stock - v_moved));
    end if;
    v_data := jsonb_set(v_data, '{settlement}', v_settlement);
  end if;

  -- Strictly later than the previous write, in whole milliseconds (the pages' clock
  -- resolution), even when the clocks of two transactions cross: watchers tell writes
  -- apart by this value. The history row carries the same time.
  v_at := greatest(date_trunc('milliseconds', clock_timestamp()),
                   date_trunc('milliseconds', v_prev_at) + interval '1 millisecond');
  -- This write is a tap, recorded below: the leader's-change trigger stays out of it.
  perform set_config('korvana.usage_write', 'tap', true);
  update public.team_data
     set data = coalesce(v_data, data),
         updated_at = v_at
   where user_id = v_member.leader_id;
  perform set_config('korvana.usage_write', '', true);

  -- The count as the history reads every count (a figure the leader's document holds beyond
  -- any real count must not grow the row).
  if v_data is not null then
    insert into public.usage_history
      (leader_id, pilot_id, id, part_id, delta, count_after, kind, member_id, member_email, tap_id, recorded_at)
    values
      (v_member.leader_id, p_pilot_id, app_private.last_history_id(v_member.leader_id, p_pilot_id) + 1,
       p_part_id, p_delta, app_private.history_count(to_jsonb(v_count)), 'tap', v_uid,
       (select u.email from auth.users u where u.id = v_uid), p_tap_id, v_at);
  end if;

  if p_tap_id is not null then
    -- The row lock orders the taps of one team only: a member of another team applying the
    -- same id at this moment is found here, once it commits, and refused as any other use of
    -- an id that is not this tap's (never with the database's own text, which names the table).
    insert into app_private.usage_taps (tap_id, member_id, pilot_id, part_id, delta, count_after, applied_at)
    values (p_tap_id, v_uid, p_pilot_id, p_part_id, p_delta, v_count, v_at)
    on conflict (tap_id) do nothing;
    if not found then
      raise exception 'Ez a koppintás-azonosító egy másik koppintásé.';
    end if;
    -- A few ids past their keeping time go with each new one; rows another call is removing
    -- are skipped rather than waited for.
    delete from app_private.usage_taps
     where tap_id = any (array(select o.tap_id from app_private.usage_taps o
                                where o.applied_at < v_at - c_keep_taps
                                order by o.applied_at
                                limit 4
                                  for update skip locked));
  end if;

  return jsonb_build_object('count', v_count);
end $$;

-- The answer to a tap id that was applied before: the same count as the first time, when it
-- is the same tap of the same member; an id that belongs to another tap is refused.
create function app_private.repeated_tap_answer(p_tap app_private.usage_taps, p_uid uuid, p_pilot_id bigint,
                                                p_part_id bigint, p_delta integer) returns jsonb
language plpgsql stable set search_path = '' as $$
begin
  if p_tap.member_id is distinct from p_uid or p_tap.pilot_id is distinct from p_pilot_id
     or p_tap.part_id is distinct from p_part_id or p_tap.delta is distinct from p_delta then
    raise exception 'Ez a koppintás-azonosító egy másik koppintásé.';
  end if;
  return jsonb_build_object('count', p_tap.count_after);
end $$;
revoke all on function app_private.repeated_tap_answer(app_private.usage_taps, uuid, bigint, bigint, integer)
  from public, anon, authenticated;

revoke all on function public.record_part_usage(bigint, bigint, integer, uuid) from public, anon;
grant execute on function public.record_part_usage(bigint, bigint, integer, uuid) to authenticated;


-- The leader's own changes of counts, recorded from the difference between the stored and the
-- new settlement.usage (see the top of this file).
--
-- The document is the leader's to write as they please, so the trigger's work is bounded by
-- what a workspace can hold, not by what a write carries. Maps with more pilots than c_budget
-- (no team has them; counting their keys is all they cost) are not itemised at all. Otherwise
-- only the pilots whose entry (or reset mark) changed are unpacked, the smallest first, and a
-- write itemises at most c_budget counts (the changed pilots' entries before and after, a
-- pilot's whole or not at all): a team's real pilots have a few dozen counts each, while a map
-- of thousands would otherwise cost seconds and a pile of rows on every write of it. Counts are
-- read as the history reads them (app_private.history_count), so no figure can fail the write
-- or grow a row.
create function app_private.note_leader_usage_changes() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
  c_budget     constant integer := 10000;
  c_id         constant text := '^[0-9]{1,18}$';
  v_old_settlement jsonb := old.data -> 'settlement';
  v_new_settlement jsonb := new.data -> 'settlement';
  v_old_usage  jsonb;
  v_new_usage  jsonb;
  v_old_resets jsonb;
  v_new_resets jsonb;
  v_uid        uuid;
  v_email      text;
  v_at         timestamptz;
  v_rows       public.usage_history[];
begin
  v_old_usage  := app_private.history_map(v_old_settlement -> 'usage');
  v_new_usage  := app_private.history_map(v_new_settlement -> 'usage');
  v_old_resets := app_private.history_map(v_old_settlement -> 'usageResetAt');
  v_new_resets := app_private.history_map(v_new_settlement -> 'usageResetAt');
  if v_old_usage = v_new_usage and v_old_resets = v_new_resets then
    return null;
  end if;

  if (select count(*) from jsonb_object_keys(v_old_usage)) + (select count(*) from jsonb_object_keys(v_new_usage))
     + (select count(*) from jsonb_object_keys(v_new_resets)) > c_budget then
    return null;
  end if;

  v_uid := auth.uid();
  v_email := (select u.email from auth.users u where u.id = v_uid);
  v_at := date_trunc('milliseconds', clock_timestamp());
  -- The rows are made (and numbered) first and inserted after: the numbering reads each pilot's
  -- last id, which a statement that is inserting the pilot's rows would find only after
  -- stepping over every row it has inserted so far.
  with
    reset_pilots as (
      select r.key as pilot
        from jsonb_each(v_new_resets) as r
       where r.key ~ c_id and jsonb_typeof(r.value) <> 'null' and r.value is distinct from v_old_resets -> r.key),
    changed_pilots as (
      select coalesce(o.key, n.key) as pilot,
             (select count(*) from jsonb_object_keys(app_private.history_map(o.value)))
             + (select count(*) from jsonb_object_keys(app_private.history_map(n.value))) as size
        from jsonb_each(v_old_usage) as o
        full join jsonb_each(v_new_usage) as n on n.key = o.key
       where coalesce(o.key, n.key) ~ c_id
         and (o.value is distinct from n.value or coalesce(o.key, n.key) in (select pilot from reset_pilots))),
    kept_pilots as (
      select s.pilot
        from (select c.pilot, sum(c.size + 1) over (order by c.size, c.pilot::bigint, c.pilot) as spent
                from changed_pilots c) as s
       where s.spent <= c_budget),
    before_counts as (
      select p.pilot, c.key as part, app_private.history_count(c.value) as n
        from kept_pilots as p, jsonb_each(app_private.history_map(v_old_usage -> p.pilot)) as c
       where c.key ~ c_id),
    after_counts as (
      select p.pilot, c.key as part, app_private.history_count(c.value) as n
        from kept_pilots as p, jsonb_each(app_private.history_map(v_new_usage -> p.pilot)) as c
       where c.key ~ c_id),
    changes as (
      -- A reset takes every count of the pilot to 0 first ...
      select b.pilot, b.part, -b.n as delta, 0::numeric as count_after, 'reset' as kind, 0 as step
        from before_counts b
       where b.pilot in (select pilot from reset_pilots) and b.n <> 0
      union all
      -- ... then each count the write leaves differs from the one before it (0 after a reset).
      select coalesce(a.pilot, b.pilot), coalesce(a.part, b.part),
             coalesce(a.n, 0) - case when coalesce(a.pilot, b.pilot) in (select pilot from reset_pilots)
                                     then 0 else coalesce(b.n, 0) end,
             coalesce(a.n, 0), 'leader', 1
        from before_counts b
        full join after_counts a on a.pilot = b.pilot and a.part = b.part),
    numbered as (
      -- Each pilot's rows numbered on from its last one (the write holds the team's row).
      select c.pilot::bigint as pilot_id, c.part::bigint as part_id, c.delta, c.count_after, c.kind,
             row_number() over (partition by c.pilot::bigint order by c.step, c.part::bigint, c.part) as n
        from changes c
       where c.delta <> 0)
  select array_agg(row(new.user_id, x.pilot_id, app_private.last_history_id(new.user_id, x.pilot_id) + x.n,
                       x.part_id, x.delta, x.count_after, x.kind, v_uid, v_email, null, v_at)::public.usage_history
                   order by x.pilot_id, x.n)
    into v_rows
    from numbered x;
  insert into public.usage_history select * from unnest(v_rows);
  return null;
end $$;

-- A map of the document as the history reads it: anything but an object counts as empty (a
-- damaged document must not stop the leader's write).
create function app_private.history_map(p_value jsonb) returns jsonb
language sql immutable as $$
  select case when jsonb_typeof(p_value) = 'object' then p_value else '{}'::jsonb end
$$;

-- A count of the document as the history reads it: a number below 10^15 (past which no count is
-- exact in the pages), kept to 6 decimals; anything else counts as 0. JSON numbers are otherwise
-- unbounded: 9e131071 and -9e131071 differ by more than a numeric holds, and 1 - 1e-16383 has
-- 16 383 digits.
create function app_private.history_count(p_value jsonb) returns numeric
language sql immutable as $$
  select case when jsonb_typeof(p_value) is distinct from 'number' then 0
              when abs((p_value #>> '{}')::numeric) >= 1e15 then 0
              else trim_scale(round((p_value #>> '{}')::numeric, 6)) end
$$;

revoke all on function app_private.note_leader_usage_changes() from public, anon, authenticated;
revoke all on function app_private.history_map(jsonb) from public, anon, authenticated;
revoke all on function app_private.history_count(jsonb) from public, anon, authenticated;

-- Runs after each write of a row that record_part_usage did not make (it marks its own).
create trigger team_data_note_leader_usage
  after update of data on public.team_data
  for each row
  when (coalesce(current_setting('korvana.usage_write', true), '') <> 'tap')
  execute function app_private.note_leader_usage_changes();
