-- Team memberships, pilot codes and failed redemption attempts.
--
-- These live in a schema of their own that the API roles cannot even see: only the
-- procedures (security definer, owned by the migration owner) read or write them.
-- Row-level security is on as a second fence, with no policies at all.

create schema app_private;
revoke all on schema app_private from public;

-- A member is bound to one leader's team and, normally, to one pilot of it. A user
-- belongs to at most one team: redeeming a code of another team moves the user.
-- `role` keeps 'pilot' readable for memberships from before pilots stopped
-- signing in; every new membership is a mechanic's.
create table app_private.team_members (
  id        uuid primary key default gen_random_uuid(),
  member_id uuid not null unique references auth.users (id) on delete cascade,
  leader_id uuid not null references public.team_data (user_id) on delete cascade,
  pilot_id  bigint,
  role      text not null default 'mechanic' check (role in ('mechanic', 'pilot')),
  joined_at timestamptz not null default now(),
  check (member_id <> leader_id)
);
create index team_members_leader_idx on app_private.team_members (leader_id, joined_at);

-- Pilot codes are kept as SHA-256 digests, never as the digits themselves. A code
-- is live while unused and unexpired; at most one unused code exists per pilot
-- (a new one replaces it), and no two live codes share their digits.
create table app_private.pilot_codes (
  id         bigint generated always as identity primary key,
  code_hash  bytea not null,
  leader_id  uuid not null references public.team_data (user_id) on delete cascade,
  pilot_id   bigint not null,
  created_at timestamptz not null default now(),
  expires_at timestamptz not null,
  used_at    timestamptz,
  used_by    uuid references auth.users (id) on delete set null
);
create index pilot_codes_hash_idx on app_private.pilot_codes (code_hash);
create unique index pilot_codes_one_unused_per_pilot
  on app_private.pilot_codes (leader_id, pilot_id) where used_at is null;

-- Failed redemptions per user, for the attempt limit (rows older than the window
-- are dropped as new attempts come in).
create table app_private.pilot_code_failures (
  user_id   uuid not null references auth.users (id) on delete cascade,
  failed_at timestamptz not null default now()
);
create index pilot_code_failures_user_idx on app_private.pilot_code_failures (user_id, failed_at);

alter table app_private.team_members enable row level security;
alter table app_private.pilot_codes enable row level security;
alter table app_private.pilot_code_failures enable row level security;
revoke all on all tables in schema app_private from public, anon, authenticated;


-- Helpers shared by the procedures. They run with the rights of the procedure
-- that calls them; nobody else may execute them. The small SQL helpers carry no
-- search_path of their own so that the planner can inline them (a SET clause
-- forbids that and costs a re-plan per call); they name every object with its
-- schema and run under the empty search_path of the calling procedure.

-- The signed-in caller, or an error for an anonymous call.
create function app_private.require_user() returns uuid
language plpgsql stable set search_path = '' as $$
declare
  v_uid uuid := auth.uid();
begin
  if v_uid is null then
    raise exception 'Bejelentkezés szükséges.' using errcode = '42501';
  end if;
  return v_uid;
end $$;

-- The caller's membership, or an error when the caller belongs to no team.
create function app_private.require_membership() returns app_private.team_members
language plpgsql stable set search_path = '' as $$
declare
  v_member app_private.team_members;
begin
  select * into v_member from app_private.team_members where member_id = app_private.require_user();
  if not found then
    raise exception 'Nem vagy tagja egyetlen csapatnak sem.' using errcode = '42501';
  end if;
  return v_member;
end $$;

-- Whether a JSON id (a number in the document; decimal text is accepted as well)
-- is the given id. Ids are compared as numbers.
create function app_private.id_matches(p_json_id jsonb, p_id bigint) returns boolean
language sql immutable as $$
  select case jsonb_typeof(p_json_id)
           when 'number' then p_json_id = to_jsonb(p_id)
           when 'string' then btrim(p_json_id #>> '{}') = p_id::text
           else false
         end
$$;

-- The elements of a list of the document with their positions (from 1); none
-- when the value is absent or not a list.
create function app_private.list_elements(p_value jsonb) returns table (e jsonb, ord bigint)
language sql immutable as $$
  select t.e, t.ord
    from jsonb_array_elements(case when jsonb_typeof(p_value) = 'array' then p_value else '[]'::jsonb end)
         with ordinality as t (e, ord)
$$;

-- The first element of a list whose `id` is the given id, or null.
create function app_private.find_by_id(p_array jsonb, p_id bigint) returns jsonb
language sql immutable as $$
  select l.e
    from app_private.list_elements(p_array) as l
   where app_private.id_matches(l.e -> 'id', p_id)
   order by l.ord
   limit 1
$$;

-- A map of the document (usage, stock sourced, one pilot's entry): absent means
-- empty; anything but an object is a damaged document and refused.
create function app_private.object_or_empty(p_value jsonb, p_where text) returns jsonb
language plpgsql immutable set search_path = '' as $$
begin
  if p_value is null or jsonb_typeof(p_value) = 'null' then
    return '{}'::jsonb;
  elsif jsonb_typeof(p_value) <> 'object' then
    raise exception 'A csapat adatai hibásak: a(z) % nem a várt formájú.', p_where;
  end if;
  return p_value;
end $$;

-- A count or stock figure of the document: absent means 0; anything but a number
-- is a damaged document and refused.
create function app_private.count_or_zero(p_value jsonb, p_where text) returns numeric
language plpgsql immutable set search_path = '' as $$
begin
  if p_value is null or jsonb_typeof(p_value) = 'null' then
    return 0;
  elsif jsonb_typeof(p_value) <> 'number' then
    raise exception 'A csapat adatai hibásak: a(z) % nem szám.', p_where;
  end if;
  return (p_value #>> '{}')::numeric;
end $$;

-- A refusal that must still be committed (the failed attempt it records), sent
-- as an error response: the status is set for the API layer and the body has the
-- shape of the API's own error objects.
create function app_private.refuse(p_message text) returns jsonb
language plpgsql volatile set search_path = '' as $$
begin
  perform set_config('response.status', '400', true);
  return jsonb_build_object('code', 'P0001', 'message', p_message, 'details', null, 'hint', null);
end $$;

revoke all on all functions in schema app_private from public, anon, authenticated;
