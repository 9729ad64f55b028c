-- A mechanic's tap changes a few numbers inside a document of megabytes. The procedure
-- now reads the row once, makes its changes on the small settlement member only (the
-- pilot's usage entry, the pilot's stock-sourced entry where it changed, and the part's
-- stock where a unit moved) and puts that member back with one jsonb_set, leaving every
-- other member of the document as it was stored.
--
-- PostgreSQL rebuilds a jsonb value whenever any part of it changes, so one pass over the
-- whole document per tap is the least a write can cost; several nested jsonb_set calls on
-- the document itself would each make a pass of their own, which is why the paths are set
-- on the settlement member and the document is touched once.
--
-- Behaviour, errors and rights are those of the procedure it replaces (create or replace
-- keeps the grants): the same checks in the same order, counts never below 0, an entry
-- that reaches 0 removed, stock moved as the leader's own change of a count moves it, and
-- a new updated_at on every successful call.
create or replace function public.record_part_usage(p_pilot_id bigint, p_part_id bigint, p_delta integer) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_member        app_private.team_members := app_private.require_membership();
  v_pilot_key     text := p_pilot_id::text;
  v_part_key      text := p_part_id::text;
  v_data          jsonb;
  v_prev_at       timestamptz;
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
  -- apart by this value.
  update public.team_data
     set data = coalesce(v_data, data),
         updated_at = greatest(date_trunc('milliseconds', clock_timestamp()),
                           date_trunc('milliseconds', v_prev_at) + interval '1 millisecond')
   where user_id = v_member.leader_id;
end $$;
