-- Pilot codes against guessing, without a lever against their owners.
--
-- Until now every failed redemption, by anyone, used up part of a shared budget, and a live
-- code was revoked once the failures since it was made reached 1000. That bounded guessing,
-- but it let anybody with a few throwaway accounts revoke every live code of every team, and
-- the shared count was one row that every redemption locked, while a leader's document was
-- read, so one large document held up every other redemption.
--
-- Now codes are never revoked for failures of others. Guessing is bounded instead by rates,
-- and by how long a code lives:
--
--   * each user: 5 failed redemptions per 15 minutes (as before);
--   * everybody together: c_rate failed redemptions per minute of the clock. Once a minute
--     has had that many, every redemption waits for the next minute and is told so; the
--     waiting attempts are not counted and look at no code;
--   * a code is valid for 1 hour (it was 7 days), so a code stands at most 61 minutes of
--     guesses, and few codes are live at any time.
--
-- korvana-server adds its own limits on refused procedure calls per client address and per
-- account. db/README.md gives the bound that follows.
--
-- No lock is shared by all redemptions: a redemption waits only for the same user's other
-- attempts (an advisory lock per user) and for a redemption of the same code (its row). The
-- count of a minute is written as the last step of a failure, just before the commit.
--
-- A token of a deleted user is refused as signed out by every procedure (it used to reach
-- the failure count of this procedure and end in a foreign-key error naming its tables).

drop trigger pilot_codes_mark_failures on app_private.pilot_codes;
drop function app_private.pilot_code_mark_failures();
drop table app_private.pilot_code_guesses;
alter table app_private.pilot_codes drop column failures_at_creation;

-- Failed redemptions of everybody, per minute of the clock; minutes older than an hour go.
create table app_private.pilot_code_failure_minutes (
  minute   timestamptz primary key,
  failures integer not null
);
alter table app_private.pilot_code_failure_minutes enable row level security;
revoke all on app_private.pilot_code_failure_minutes from public, anon, authenticated;

-- Codes that are live now expire within the new validity.
update app_private.pilot_codes
   set expires_at = least(expires_at, now() + interval '1 hour')
 where used_at is null and expires_at > now();


-- The signed-in caller, or an error for an anonymous call or a user who no longer exists
-- (a deleted account's token stays valid until it expires).
create or replace function app_private.require_user() returns uuid
language plpgsql stable set search_path = '' as $$
declare
  v_uid uuid := auth.uid();
begin
  if v_uid is null or not exists (select 1 from auth.users where id = v_uid) then
    raise exception 'Bejelentkezés szükséges.' using errcode = '42501';
  end if;
  return v_uid;
end $$;
revoke all on function app_private.require_user() from public, anon, authenticated;


-- As before, with the rates above and no shared budget.
create or replace function public.join_team_via_pilot_code(p_code text) returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  c_window   constant interval := interval '15 minutes';
  c_limit    constant integer := 5;
  c_rate     constant integer := 10;
  c_refusal  constant text := 'Érvénytelen szerelő-kód. Ellenőrizd, hogy jól írtad-e be, vagy kérj új kódot a csapatvezetőtől.';
  v_uid      uuid := app_private.require_user();
  v_code     text := regexp_replace(coalesce(p_code, ''), '\s', '', 'g');
  v_failures timestamptz[];
  v_wait     integer;
  v_now      timestamptz;
  v_minute   timestamptz;
  v_row      app_private.pilot_codes;
  v_pilots   jsonb;
begin
  -- One attempt per user at a time, so parallel guesses cannot pass the limit.
  -- The clock is read after the wait: earlier attempts are then in the past.
  perform pg_advisory_xact_lock(hashtext('pilot_code_attempts'), hashtext(v_uid::text));
  v_now := clock_timestamp();
  v_minute := date_trunc('minute', v_now);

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

  -- While everybody's failures of this minute are at the rate, redemptions wait.
  if coalesce((select f.failures from app_private.pilot_code_failure_minutes f where f.minute = v_minute), 0) >= c_rate then
    v_wait := greatest(1, ceil(extract(epoch from (v_minute + interval '1 minute' - v_now))));
    raise exception 'Most túl sokan próbálkoznak kóddal. Próbáld újra % másodperc múlva.', v_wait;
  end if;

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
    delete from app_private.pilot_code_failure_minutes where minute < v_minute - interval '1 hour';
    insert into app_private.pilot_code_failure_minutes as f (minute, failures) values (v_minute, 1)
    on conflict (minute) do update set failures = f.failures + 1;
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


-- As before, with codes valid for 1 hour.
create or replace function public.generate_pilot_code(p_pilot_id bigint) returns text
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_uid   uuid := app_private.require_user();
  v_pilots jsonb;
  v_code  text;
  v_hash  bytea;
  v_tries integer := 0;
begin
  select data -> 'pilots' into v_pilots from public.team_data where user_id = v_uid;
  if not found then
    raise exception 'Még nincs csapatod.';
  end if;
  if p_pilot_id is null or app_private.find_by_id(v_pilots, p_pilot_id) is null then
    raise exception 'Ez a pilóta nem szerepel a csapatodban.';
  end if;

  -- Codes are made one at a time, so that no two live codes can share digits.
  perform pg_advisory_xact_lock(hashtext('pilot_code_generation'), 0);

  delete from app_private.pilot_codes where coalesce(used_at, expires_at) < now() - interval '30 days';
  delete from app_private.pilot_codes where leader_id = v_uid and pilot_id = p_pilot_id and used_at is null;

  loop
    -- 32 bits of the random part of a version 4 UUID (a strong random source);
    -- the modulo bias over a million values is below 0.03 %.
    v_code := lpad(((('x' || left(replace(gen_random_uuid()::text, '-', ''), 8))::bit(32)::bigint)
                    % 1000000)::text, 6, '0');
    v_hash := sha256(convert_to(v_code, 'UTF8'));
    exit when not exists (select 1 from app_private.pilot_codes
                           where code_hash = v_hash and used_at is null and expires_at > now());
    v_tries := v_tries + 1;
    if v_tries >= 100 then
      raise exception 'Most nem sikerült új kódot készíteni. Próbáld újra később.';
    end if;
  end loop;

  insert into app_private.pilot_codes (code_hash, leader_id, pilot_id, expires_at)
  values (v_hash, v_uid, p_pilot_id, now() + interval '1 hour');
  return v_code;
end $$;
