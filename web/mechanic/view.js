// The mechanic page's pure logic: the held view (pilots, parts, usage), the title, the parts
// filter and the counts. No DOM here; the page script draws what these functions answer.
// Needs categorizePart (app/categories.js), loaded before this script.
(function (global) {
  'use strict';

  var TITLE = 'Alkatrész felszerelés';

  // The category chips of the page, in their order, with their fixed labels.
  var MECHANIC_CATEGORIES = [
    { key: 'all', label: 'Összes' },
    { key: 'axle', label: 'Tengely' },
    { key: 'brake', label: 'Fékrendszer' },
    { key: 'engine', label: 'Motor / Kipufogó' },
    { key: 'body', label: 'Idomok' },
    { key: 'misc', label: 'Csavarok / Egyéb' }
  ];

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function entriesWithId(list) {
    if (!Array.isArray(list)) return [];
    return list.filter(function (e) { return isObject(e) && e.id !== undefined && e.id !== null; })
      .map(function (e) { return { id: Number(e.id), name: e.name === undefined || e.name === null ? '' : String(e.name) }; })
      .filter(function (e) { return isFinite(e.id); });
  }

  // The view as the page holds it, from what get_mechanic_view answered: the three members are
  // always present, whatever shape the answer had.
  function normaliseView(raw) {
    var source = isObject(raw) ? raw : {};
    var usage = {};
    if (isObject(source.usage)) {
      Object.keys(source.usage).forEach(function (pilotKey) {
        var counts = source.usage[pilotKey];
        if (!isObject(counts)) return;
        usage[pilotKey] = {};
        Object.keys(counts).forEach(function (partKey) {
          var n = Number(counts[partKey]);
          if (isFinite(n) && n > 0) usage[pilotKey][partKey] = n;
        });
      });
    }
    return { pilots: entriesWithId(source.pilots), parts: entriesWithId(source.parts), usage: usage };
  }

  function pageTitle(view) {
    return view && view.pilots.length === 1 ? TITLE + ' — ' + view.pilots[0].name : TITLE;
  }

  function countOf(view, pilotId, partId) {
    var counts = view.usage[String(pilotId)];
    var n = counts ? Number(counts[String(partId)]) : 0;
    return isFinite(n) && n > 0 ? n : 0;
  }

  // Stores a count in the view; 0 removes the entry, as the document's usage map does.
  function setCount(view, pilotId, partId, count) {
    var pilotKey = String(pilotId);
    if (!view.usage[pilotKey]) view.usage[pilotKey] = {};
    if (count > 0) view.usage[pilotKey][String(partId)] = count;
    else delete view.usage[pilotKey][String(partId)];
  }

  // The parts to show, in view order: those of the category (unless `all`) whose name contains
  // the trimmed search text, ignoring case.
  function visibleParts(view, category, search) {
    var needle = String(search || '').trim().toLowerCase();
    return view.parts.filter(function (part) {
      if (category && category !== 'all' && global.categorizePart(part.name) !== category) return false;
      return !needle || part.name.toLowerCase().indexOf(needle) !== -1;
    });
  }

  global.zeveveMechanicView = {
    MECHANIC_CATEGORIES: MECHANIC_CATEGORIES,
    normaliseView: normaliseView,
    pageTitle: pageTitle,
    countOf: countOf,
    setCount: setCount,
    visibleParts: visibleParts
  };
})(window);
