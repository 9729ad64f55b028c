-- What an open workspace needs to follow its team without asking again and again.
--
-- The team roster: one row per leader whose time changes whenever a membership of that team
-- begins, moves to another pilot or team, or ends. The memberships themselves stay closed in
-- app_private; the leader reads only this row (no e-mail, no member), and the workspace
-- listens to it through change notifications and loads the member list when it moves.
--
-- The expiry of a pilot's code: the workspace shows how long the code it just made is valid,
-- as the stored code says, so that a change of the validity needs no change of the page.

create table public.team_roster (
  leader_id  uuid primary key references public.team_data (user_id) on delete cascade,
  changed_at timestamptz not null default now()
);

comment on table public.team_roster is
  'One row per team leader: when a membership of the team last began, moved or ended.';

alter table public.team_roster enable row level security;

create policy team_roster_select_own on public.team_roster
  for select to authenticated
  using (leader_id = (select auth.uid()));

-- Written only by the trigger below; the leader reads.
revoke all on table public.team_roster from public, anon, authenticated;
grant select on table public.team_roster to authenticated;

alter publication supabase_realtime add table public.team_roster;

-- Touches the roster of every team a changed membership belonged to or belongs to now. A team
-- whose workspace row is being deleted (with its memberships) has no roster to touch. A move
-- touches two rosters, always in the order of their leaders' ids: two members moving between
-- the same two teams in opposite directions would otherwise each hold one roster and wait for
-- the other's.
create function app_private.touch_team_roster() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
  v_leader uuid;
begin
  for v_leader in
    select distinct l.leader_id
      from unnest(array[
             case when tg_op in ('UPDATE', 'DELETE') then old.leader_id end,
             case when tg_op = 'INSERT' or (tg_op = 'UPDATE' and new.leader_id is distinct from old.leader_id)
                  then new.leader_id end]) as l (leader_id)
     where l.leader_id is not null
     order by l.leader_id
  loop
    insert into public.team_roster (leader_id, changed_at)
    select v_leader, clock_timestamp()
     where exists (select 1 from public.team_data where user_id = v_leader)
    on conflict (leader_id) do update set changed_at = excluded.changed_at;
  end loop;
  return null;
end $$;
revoke all on function app_private.touch_team_roster() from public, anon, authenticated;

create trigger team_members_touch_roster
  after insert or update or delete on app_private.team_members
  for each row execute function app_private.touch_team_roster();

-- Rosters of the teams that already have members.
insert into public.team_roster (leader_id, changed_at)
select distinct m.leader_id, now() from app_private.team_members m
on conflict (leader_id) do nothing;


-- When the caller's current code for one of their pilots stops being valid: the unused code
-- last made for that pilot, or null when there is none. A code revoked early reads as expired
-- from then on. Only the caller's own codes are read.
create function public.pilot_code_expires_at(p_pilot_id bigint) returns timestamptz
language sql stable security definer set search_path = '' as $$
  select c.expires_at
    from app_private.pilot_codes c
   where c.leader_id = (select auth.uid())
     and c.pilot_id = p_pilot_id
     and c.used_at is null
   order by c.created_at desc, c.id desc
   limit 1
$$;
revoke all on function public.pilot_code_expires_at(bigint) from public, anon;
grant execute on function public.pilot_code_expires_at(bigint) to authenticated;
