-- Write ids: how a workspace recognises its own write after the answer to it was lost.
--
-- Every write the workspace makes to its row carries an id of its own, which the page keeps in
-- local storage together with the document it sends before the request leaves. The row keeps the
-- ids of recent writes in `write_ids`, newest first. The workspace writes the list it last saw
-- with its new id in front (its writes are conditional on the row's updated_at, so the list it
-- saw is the one it replaces); a page keeps only its own latest id in the list, so the list holds
-- one id per page that wrote, at most 64. A page that lost the answer to a write, or was reloaded
-- while it was under way, reads the row: its id there means the write landed, whatever was
-- written after it; a row that has moved past the write's condition without naming it means it
-- never will.
--
-- Writers that carry no id (the mechanics' usage procedure) do not name the column, so their
-- writes keep the ids as they were. Rows from before start with an empty list, as do rows created
-- without ids.

alter table public.team_data
  add column write_ids text[] not null default '{}'
    constraint team_data_write_ids_bounded
    check (cardinality(write_ids) <= 64
           and array_position(write_ids, null) is null
           and octet_length(array_to_string(write_ids, ',')) <= 4096);

comment on column public.team_data.write_ids is
  'Ids of the recent writes made by workspace pages, newest first (one per page).';
