-- The procedures the pages call. Each runs with the owner's rights (the tables
-- behind it are closed to the API roles), finds the caller through auth.uid()
-- and checks for itself what the caller may do. Error texts are shown to users
-- as they stand, so they are Hungarian.


-- Who the caller is to the system: a member of a team ('mechanic', or 'pilot' for
-- old memberships), a leader (own workspace row and no membership), or nobody yet.
create function public.get_access_info() returns jsonb
language plpgsql stable security definer set search_path = '' as $$
declare
  v_uid    uuid := app_private.require_user();
  v_member app_private.team_members;
begin
  select * into v_member from app_private.team_members where member_id = v_uid;
  if found then
    return jsonb_build_object('role', v_member.role,
                              'teamLeaderId', v_member.leader_id,
                              'pilotId', v_member.pilot_id);
  end if;
  if exists (select 1 from public.team_data where user_id = v_uid) then
    return jsonb_build_object('role', 'leader', 'teamLeaderId', v_uid, 'pilotId', null);
  end if;
  return jsonb_build_object('role', null, 'teamLeaderId', null, 'pilotId', null);
end $$;


-- Makes the caller a mechanic of the code's team, bound to the code's pilot.
-- Unknown, used and expired codes are failed attempts: they are recorded (and
-- committed, which is why they are answered through app_private.refuse rather
-- than raised), and after 5 of them within 15 minutes the caller must wait.
create function public.join_team_via_pilot_code(p_code text) returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  c_window   constant interval := interval '15 minutes';
  c_limit    constant integer := 5;
  v_uid      uuid := app_private.require_user();
  v_code     text := regexp_replace(coalesce(p_code, ''), '\s', '', 'g');
  v_failures timestamptz[];
  v_wait     integer;
  v_row      app_private.pilot_codes;
  v_pilots   jsonb;
  v_refusal  text;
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
    -- Allowed again once the oldest failure that keeps the count at the limit
    -- has left the window.
    v_wait := greatest(1, ceil(extract(epoch from (v_failures[c_limit] + c_window - v_now)) / 60));
    raise exception 'Túl sok sikertelen próbálkozás. Próbáld újra % perc múlva.', v_wait;
  end if;

  if v_code !~ '^[0-9]{6}$' then
    raise exception 'A szerelő-kód 6 számjegyből áll.';
  end if;

  select * into v_row
    from app_private.pilot_codes
   where code_hash = sha256(convert_to(v_code, 'UTF8'))
   order by (used_at is null and expires_at > now()) desc, created_at desc
   limit 1
   for update;

  if not found then
    v_refusal := 'Ismeretlen szerelő-kód. Ellenőrizd, hogy jól írtad-e be.';
  elsif v_row.used_at is not null then
    v_refusal := 'Ezt a szerelő-kódot már felhasználták. Kérj új kódot a csapatvezetőtől.';
  elsif v_row.expires_at <= now() then
    v_refusal := 'Ez a szerelő-kód lejárt. Kérj új kódot a csapatvezetőtől.';
  end if;
  if v_refusal is not null then
    insert into app_private.pilot_code_failures (user_id, failed_at) values (v_uid, v_now);
    return app_private.refuse(v_refusal);
  end if;

  if v_row.leader_id = v_uid then
    raise exception 'A saját csapatodhoz nem kell kóddal csatlakoznod.';
  end if;
  select data -> 'pilots' into v_pilots from public.team_data where user_id = v_row.leader_id;
  if app_private.find_by_id(v_pilots, v_row.pilot_id) is null then
    raise exception 'A kódhoz tartozó pilóta már nincs a csapatban. Kérj új kódot a csapatvezetőtől.';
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


-- The members of the caller's team in join order, with each bound pilot's name
-- as the leader's document has it now (null when the pilot is gone).
create function public.list_team_members() returns jsonb
language plpgsql stable security definer set search_path = '' as $$
declare
  v_uid uuid := app_private.require_user();
  v_pilots jsonb;
begin
  select data -> 'pilots' into v_pilots from public.team_data where user_id = v_uid;
  if not found then
    raise exception 'Még nincs csapatod.';
  end if;
  return coalesce(
    (select jsonb_agg(jsonb_build_object(
              'memberId', m.id::text,
              'email', u.email,
              'pilotId', m.pilot_id,
              'pilotName', app_private.find_by_id(v_pilots, m.pilot_id) -> 'name')
            order by m.joined_at, m.id)
       from app_private.team_members m
       left join auth.users u on u.id = m.member_id
      where m.leader_id = v_uid),
    '[]'::jsonb);
end $$;


-- Ends a membership of the caller's own team. The former member loses the team's
-- access at once: every procedure looks the membership up on each call.
create function public.remove_team_member(p_member_id text) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_uid uuid := app_private.require_user();
  v_id  uuid;
begin
  begin
    v_id := btrim(p_member_id)::uuid;
  exception when invalid_text_representation then
    v_id := null;
  end;
  delete from app_private.team_members where id = v_id and leader_id = v_uid;
  if not found then
    raise exception 'Nincs ilyen tag a csapatodban.';
  end if;
end $$;


-- A new 6-digit code for a pilot of the caller's own team, valid for 7 days and
-- once. It replaces the pilot's earlier unused code.
create function public.generate_pilot_code(p_pilot_id bigint) returns text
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
  values (v_hash, v_uid, p_pilot_id, now() + interval '7 days');
  return v_code;
end $$;


-- What the mechanic page shows: the pilots the member may record for, the team's
-- parts with id and name only (never a price or a stock figure), and the usage of
-- those pilots in the form of the document's settlement.usage.
create function public.get_mechanic_view() returns jsonb
language plpgsql stable security definer set search_path = '' as $$
declare
  v_member     app_private.team_members := app_private.require_membership();
  v_settlement jsonb;
  v_pilots     jsonb;
  v_parts      jsonb;
  v_usage      jsonb;
begin
  -- The two members are taken out of the (possibly large) document at once, so
  -- that it is unpacked no more often than needed.
  select data -> 'pilots', data -> 'settlement' into v_pilots, v_settlement
    from public.team_data where user_id = v_member.leader_id;

  select coalesce(jsonb_agg(jsonb_build_object('id', e -> 'id', 'name', e -> 'name') order by ord), '[]'::jsonb)
    into v_pilots
    from app_private.list_elements(v_pilots)
   where jsonb_typeof(e) = 'object'
     and (v_member.pilot_id is null or app_private.id_matches(e -> 'id', v_member.pilot_id));

  select coalesce(jsonb_agg(jsonb_build_object('id', e -> 'id', 'name', e -> 'name') order by ord), '[]'::jsonb)
    into v_parts
    from app_private.list_elements(v_settlement -> 'catalog')
   where jsonb_typeof(e) = 'object';

  select coalesce(jsonb_object_agg(u.key, u.value), '{}'::jsonb)
    into v_usage
    from jsonb_each(case when jsonb_typeof(v_settlement -> 'usage') = 'object'
                         then v_settlement -> 'usage' else '{}'::jsonb end) as u
   where u.key in (select p ->> 'id' from jsonb_array_elements(v_pilots) as p);

  return jsonb_build_object('pilots', v_pilots, 'parts', v_parts, 'usage', v_usage);
end $$;


-- Changes one pilot's used count of one part by +1 or -1 in the leader's document,
-- with the same stock accounting as the leader's own change of a count: raising
-- takes a unit out of stock while there is one (recorded as stock-sourced),
-- lowering returns a stock-sourced unit first; a count never goes below 0 and an
-- entry that reaches 0 is removed. Nothing else in the document changes. The row
-- is locked for the change, so concurrent taps all count, and every successful
-- call writes a new updated_at, which the leader's open workspace is notified of.
create function public.record_part_usage(p_pilot_id bigint, p_part_id bigint, p_delta integer) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_member        app_private.team_members := app_private.require_membership();
  v_pilot_key     text := p_pilot_id::text;
  v_part_key      text := p_part_id::text;
  v_pilots        jsonb;
  v_prev_at       timestamptz;
  v_settlement    jsonb;
  v_part_index    integer;
  v_part          jsonb;
  v_usage         jsonb;
  v_sourced_all   jsonb;
  v_pilot_usage   jsonb;
  v_pilot_sourced jsonb;
  v_count         numeric;
  v_sourced       numeric;
  v_stock         numeric;
  v_moved         numeric := 0;  -- units out of stock (+) or back into it (-)
begin
  if p_pilot_id is null or p_part_id is null then
    raise exception 'Hiányzik a pilóta vagy az alkatrész azonosítója.';
  end if;
  if p_delta is null or p_delta not in (1, -1) then
    raise exception 'A darabszám egyszerre csak eggyel változhat (+1 vagy −1).';
  end if;
  if v_member.pilot_id is not null and v_member.pilot_id <> p_pilot_id then
    raise exception 'Ennek a pilótának nem rögzíthetsz alkatrészt.' using errcode = '42501';
  end if;

  -- Only the two members read are taken out of the (possibly large) document.
  select data -> 'pilots', data -> 'settlement', updated_at into v_pilots, v_settlement, v_prev_at
    from public.team_data where user_id = v_member.leader_id
     for update;
  if app_private.find_by_id(v_pilots, p_pilot_id) is null then
    raise exception 'Ez a pilóta nem szerepel a csapatban.';
  end if;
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
  v_pilot_sourced := app_private.object_or_empty(v_sourced_all -> v_pilot_key, 'settlement.stockSourced.' || v_pilot_key);
  v_count   := app_private.count_or_zero(v_pilot_usage -> v_part_key, 'használt darabszám');
  v_sourced := app_private.count_or_zero(v_pilot_sourced -> v_part_key, 'raktárból vett darabszám');
  v_stock   := app_private.count_or_zero(v_part -> 'stock', 'készlet');

  if p_delta = -1 and v_count <= 0 then
    -- Nothing to lower; the call still counts as a write for the watchers.
    v_settlement := null;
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

    v_settlement := v_settlement || jsonb_build_object('usage', v_usage || jsonb_build_object(v_pilot_key, v_pilot_usage));
    -- The sourced map is written only where it changed, so a document without
    -- one keeps lacking it until a unit actually comes out of stock.
    if v_pilot_sourced is distinct from app_private.object_or_empty(v_sourced_all -> v_pilot_key, '') then
      v_settlement := v_settlement
        || jsonb_build_object('stockSourced', v_sourced_all || jsonb_build_object(v_pilot_key, v_pilot_sourced));
    end if;
    if v_moved <> 0 then
      v_settlement := jsonb_set(v_settlement, array['catalog', v_part_index::text, 'stock'], to_jsonb(v_stock - v_moved));
    end if;
  end if;

  -- Strictly later than the previous write, in whole milliseconds (the pages'
  -- clock resolution), even when the clocks of two transactions cross: watchers
  -- tell writes apart by this value.
  update public.team_data
     set data = case when v_settlement is null then data
                     else data || jsonb_build_object('settlement', v_settlement) end,
         updated_at = greatest(date_trunc('milliseconds', clock_timestamp()),
                           date_trunc('milliseconds', v_prev_at) + interval '1 millisecond')
   where user_id = v_member.leader_id;
end $$;


-- Only signed-in users may call the procedures; each checks the caller itself.
revoke all on function public.get_access_info() from public, anon;
revoke all on function public.join_team_via_pilot_code(text) from public, anon;
revoke all on function public.list_team_members() from public, anon;
revoke all on function public.remove_team_member(text) from public, anon;
revoke all on function public.generate_pilot_code(bigint) from public, anon;
revoke all on function public.get_mechanic_view() from public, anon;
revoke all on function public.record_part_usage(bigint, bigint, integer) from public, anon;

grant execute on function public.get_access_info() to authenticated;
grant execute on function public.join_team_via_pilot_code(text) to authenticated;
grant execute on function public.list_team_members() to authenticated;
grant execute on function public.remove_team_member(text) to authenticated;
grant execute on function public.generate_pilot_code(bigint) to authenticated;
grant execute on function public.get_mechanic_view() to authenticated;
grant execute on function public.record_part_usage(bigint, bigint, integer) to authenticated;
