-- Pilot codes against guessing by many accounts.
--
-- Every refused redemption now counts and is answered alike: an unknown code, a used or
-- expired one, a code whose pilot has left the team and the leader's own code all read
-- the same, so that an answer never tells a guesser that a code exists.
--
-- A limit per user alone is reset by making new accounts. Every failed redemption, by
-- anyone, is therefore also a guess at every live code, and each code stands a fixed
-- number of them: a code that has seen `c_budget` failed redemptions since it was made
-- is revoked (it expires at once; the leader hands out a new one). However many accounts
-- or addresses take part, a live code is found by guessing with a chance of at most
-- c_budget in a million.

-- The number of failed redemptions so far, of all users together.
create table app_private.pilot_code_guesses (
  only_row boolean primary key default true check (only_row),
  failures bigint not null default 0
);
insert into app_private.pilot_code_guesses default values;
alter table app_private.pilot_code_guesses enable row level security;
revoke all on app_private.pilot_code_guesses from public, anon, authenticated;

-- The count of failed redemptions when the code was made: what it has stood since is the
-- difference to the count now. Codes made before this migration start from 0.
alter table app_private.pilot_codes add column failures_at_creation bigint not null default 0;

create function app_private.pilot_code_mark_failures() returns trigger
language plpgsql set search_path = '' as $$
begin
  select g.failures into new.failures_at_creation from app_private.pilot_code_guesses g;
  return new;
end $$;
revoke all on function app_private.pilot_code_mark_failures() from public, anon, authenticated;

create trigger pilot_codes_mark_failures before insert on app_private.pilot_codes
  for each row execute function app_private.pilot_code_mark_failures();


-- As before, with the refusals made alike and counted, and the budget of every code.
create or replace function public.join_team_via_pilot_code(p_code text) returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  c_window   constant interval := interval '15 minutes';
  c_limit    constant integer := 5;
  c_budget   constant bigint := 1000;
  c_refusal  constant text := 'Érvénytelen szerelő-kód. Ellenőrizd, hogy jól írtad-e be, vagy kérj új kódot a csapatvezetőtől.';
  v_uid      uuid := app_private.require_user();
  v_code     text := regexp_replace(coalesce(p_code, ''), '\s', '', 'g');
  v_failures timestamptz[];
  v_wait     integer;
  v_total    bigint;
  v_row      app_private.pilot_codes;
  v_pilots   jsonb;
  v_now      timestamptz;
begin
  -- One attempt per user at a time, so parallel guesses cannot pass the limit.
  -- The clock is read after the wait: earlier attempts are then in the past.
  perform pg_advisory_xact_lock(hashtext('pilot_code_attempts'), hashtext(v_uid::text));
  v_now := clock_timestamp();

  delete from app_private.pilot_code_failures
   where user_id = v_uid and failed_at <= v_now - c_window;
  select array_agg(failed_at order by failed_at desc) into v_failures
    from app_private.pilot_code_failures where user_id = v_uid;
  if coalesce(array_length(v_failures, 1), 0) >= c_limit then
    v_wait := greatest(1, ceil(extract(epoch from (v_failures[c_limit] + c_window - v_now)) / 60));
    raise exception 'Túl sok sikertelen próbálkozás. Próbáld újra % perc múlva.', v_wait;
  end if;

  if v_code !~ '^[0-9]{6}$' then
    raise exception 'A szerelő-kód 6 számjegyből áll.';
  end if;

  -- Redemptions take turns on the shared count before any code row is locked, so that a
  -- failure can revoke codes without waiting on another redemption that waits on it.
  select g.failures into v_total from app_private.pilot_code_guesses g for update;

  select * into v_row
    from app_private.pilot_codes
   where code_hash = sha256(convert_to(v_code, 'UTF8'))
   order by (used_at is null and expires_at > now()) desc, created_at desc
   limit 1
   for update;
  if found and v_row.used_at is null and v_row.expires_at > now() and v_row.leader_id <> v_uid then
    select data -> 'pilots' into v_pilots from public.team_data where user_id = v_row.leader_id;
  end if;

  if v_pilots is null or app_private.find_by_id(v_pilots, v_row.pilot_id) is null then
    insert into app_private.pilot_code_failures (user_id, failed_at) values (v_uid, v_now);
    v_total := v_total + 1;
    update app_private.pilot_code_guesses set failures = v_total;
    update app_private.pilot_codes set expires_at = v_now
     where used_at is null and expires_at > v_now and v_total - failures_at_creation >= c_budget;
    return app_private.refuse(c_refusal);
  end if;

  update app_private.pilot_codes set used_at = now(), used_by = v_uid where id = v_row.id;

  -- A user belongs to one team: joining anew replaces any earlier membership,
  -- which counts as a new member of the (possibly same) team.
  insert into app_private.team_members (member_id, leader_id, pilot_id, role)
  values (v_uid, v_row.leader_id, v_row.pilot_id, 'mechanic')
  on conflict (member_id) do update
     set id = gen_random_uuid(), leader_id = excluded.leader_id, pilot_id = excluded.pilot_id,
         role = excluded.role, joined_at = now();

  return jsonb_build_object('role', 'mechanic', 'teamLeaderId', v_row.leader_id, 'pilotId', v_row.pilot_id);
end $$;

revoke all on function public.join_team_via_pilot_code(text) from public, anon;
grant execute on function public.join_team_via_pilot_code(text) to authenticated;
