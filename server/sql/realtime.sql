-- Change notifications for korvana-server's realtime endpoint. Every table of the
-- publication supabase_realtime gets a row trigger that announces each insert, update and
-- delete on channel korvana_realtime, whoever wrote it. The payload names the row by its
-- primary key and never carries its content: NOTIFY payloads are limited to 8000 bytes, and
-- the server reads the row itself, as the subscriber, when it delivers the change.
-- An event trigger keeps the row triggers in step with the publication and the tables.
-- Applied on every start; every statement is idempotent.

create schema if not exists korvana_realtime;
revoke all on schema korvana_realtime from public;

-- Trigger arguments: the primary key's column names.
create or replace function korvana_realtime.notify_change() returns trigger
language plpgsql set search_path = '' as $$
declare
  r record;
  key jsonb := '{}';
  col text;
  val text;
  payload text;
begin
  if tg_op = 'DELETE' then r := old; else r := new; end if;
  foreach col in array tg_argv loop
    execute format('select ($1).%I::text', col) into val using r;
    key := key || jsonb_build_object(col, val);
  end loop;
  payload := json_build_object('schema', tg_table_schema, 'table', tg_table_name,
                               'type', tg_op, 'key', key)::text;
  -- A key too long to announce must not fail the writer's transaction.
  if octet_length(payload) < 8000 then
    perform pg_notify('korvana_realtime', payload);
  else
    raise warning 'change of %.% not announced: its key is too long', tg_table_schema, tg_table_name;
  end if;
  return null;
end
$$;
revoke all on function korvana_realtime.notify_change() from public;

-- Installs, updates or removes the row triggers so that exactly the published tables (with
-- the operations the publication publishes) announce their changes.
create or replace function korvana_realtime.sync_triggers() returns void
language plpgsql security definer set search_path = '' as $$
declare
  t record;
  pk text[];
  events text[];
  wanted_type int;
begin
  for t in
    select tg.oid, tg.tgrelid::regclass as rel
      from pg_catalog.pg_trigger tg
     where tg.tgname = 'korvana_realtime_notify'
       and not exists (
         select from pg_catalog.pg_publication_tables p
          where p.pubname = 'supabase_realtime'
            and p.schemaname = (select n.nspname from pg_catalog.pg_class c
                                  join pg_catalog.pg_namespace n on n.oid = c.relnamespace
                                 where c.oid = tg.tgrelid)
            and p.tablename = (select c.relname from pg_catalog.pg_class c where c.oid = tg.tgrelid))
  loop
    execute format('drop trigger korvana_realtime_notify on %s', t.rel);
  end loop;

  for t in
    select c.oid, n.nspname, c.relname, pub.pubinsert, pub.pubupdate, pub.pubdelete
      from pg_catalog.pg_publication_tables p
      join pg_catalog.pg_publication pub on pub.pubname = p.pubname
      join pg_catalog.pg_namespace n on n.nspname = p.schemaname
      join pg_catalog.pg_class c on c.relnamespace = n.oid and c.relname = p.tablename
     where p.pubname = 'supabase_realtime' and c.relkind = 'r'
  loop
    select array_agg(a.attname::text order by k.ord) into pk
      from pg_catalog.pg_index i
      cross join lateral unnest(i.indkey::int2[]) with ordinality as k(attnum, ord)
      join pg_catalog.pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.attnum
     where i.indrelid = t.oid and i.indisprimary;
    events := array_remove(array[case when t.pubinsert then 'insert' end,
                                 case when t.pubupdate then 'update' end,
                                 case when t.pubdelete then 'delete' end], null);
    if pk is null or cardinality(events) = 0 then
      if pk is null then
        raise warning 'table %.% is published but has no primary key: its changes are not announced',
          t.nspname, t.relname;
      end if;
      if exists (select from pg_catalog.pg_trigger tg
                  where tg.tgrelid = t.oid and tg.tgname = 'korvana_realtime_notify') then
        execute format('drop trigger korvana_realtime_notify on %I.%I', t.nspname, t.relname);
      end if;
      continue;
    end if;
    -- pg_trigger.tgtype bits: 1 row, 4 insert, 8 delete, 16 update (AFTER has no bit).
    wanted_type := 1 + (case when t.pubinsert then 4 else 0 end)
                     + (case when t.pubdelete then 8 else 0 end)
                     + (case when t.pubupdate then 16 else 0 end);
    if not exists (
      select from pg_catalog.pg_trigger tg
       where tg.tgrelid = t.oid and tg.tgname = 'korvana_realtime_notify'
         and tg.tgtype = wanted_type and tg.tgenabled = 'O'
         -- tgargs holds the arguments, each ended by a NUL byte
         and pg_catalog.encode(tg.tgargs, 'hex') =
             (select string_agg(pg_catalog.encode(pg_catalog.convert_to(x, 'UTF8'), 'hex') || '00', '' order by o)
                from unnest(pk) with ordinality as u(x, o)))
    then
      if exists (select from pg_catalog.pg_trigger tg
                  where tg.tgrelid = t.oid and tg.tgname = 'korvana_realtime_notify') then
        execute format('drop trigger korvana_realtime_notify on %I.%I', t.nspname, t.relname);
      end if;
      execute format('create trigger korvana_realtime_notify after %s on %I.%I for each row '
                     'execute function korvana_realtime.notify_change(%s)',
                     array_to_string(events, ' or '), t.nspname, t.relname,
                     (select string_agg(quote_literal(x), ', ' order by o)
                        from unnest(pk) with ordinality as u(x, o)));
    end if;
  end loop;
end
$$;
revoke all on function korvana_realtime.sync_triggers() from public;

create or replace function korvana_realtime.on_ddl() returns event_trigger
language plpgsql security definer set search_path = '' as $$
begin
  perform korvana_realtime.sync_triggers();
  -- Tells the servers to forget the table shapes they keep.
  perform pg_notify('korvana_realtime', '{"ddl":true}');
exception when others then
  -- Never fail the statement that changed the schema.
  raise warning 'change notifications not brought in step: %', sqlerrm;
end
$$;
revoke all on function korvana_realtime.on_ddl() from public;

select korvana_realtime.sync_triggers();

-- Event triggers need a superuser; on a database where the server is not one, the triggers
-- are still brought in step at every start.
do $$
begin
  if not exists (select from pg_catalog.pg_event_trigger where evtname = 'korvana_realtime_ddl') then
    create event trigger korvana_realtime_ddl on ddl_command_end
      when tag in ('CREATE PUBLICATION', 'ALTER PUBLICATION', 'CREATE TABLE', 'CREATE TABLE AS',
                   'SELECT INTO', 'ALTER TABLE')
      execute function korvana_realtime.on_ddl();
  end if;
exception when insufficient_privilege then
  raise warning 'cannot create the event trigger korvana_realtime_ddl (needs a superuser): '
                'tables added to supabase_realtime announce their changes after the next start';
end
$$;
