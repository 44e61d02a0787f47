/*
 * Holds the text constants of an HTML report page: a content policy, a style sheet and a script.
 * The script parses the JSON in the element report-data and builds tables in kernel-names and
 * kernel-directories, so these elements must stand in the page before it runs; the two table ids
 * also key its page sizes. Each table keeps two lists of row indices, the sorted order and the
 * filtered part shown. Sorting therefore filters afresh, returns to the first page and renders,
 * and a changed filter does the same without sorting. Last, the script marks the document element
 * as rendered.
 */
#include "report/html_assets.h"

namespace vorkel::launcher {

// The page asks for nothing outside itself: the browser refuses any request, and inline style
// and script are all there is.
const char kPagePolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:";

// A raw string reaches the page exactly as written: a C++ comment inside would become page
// content, and a closing parenthesis followed by a quote would end it early. For the same reason
// the backslashes in the arrow rules arrive as CSS escapes. Some selectors depend on the script
// below, which sets the classes "controls" and "number" and the aria-sort attribute that picks the
// arrow, so rename them in both places. Cells stay on one line except in the first column, where
// long names may break anywhere. Shared colours are set once in :root; changing --accent recolours
// the chart's bars and the focus outline together.
const char kPageStyle[] = R"(
:root { color-scheme: light; --ink: #1d2330; --muted: #5b6578; --line: #d9dee7; --accent: #2b5fab; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 1180px; padding: 20px 24px 48px; color: var(--ink);
       font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; background: #fbfcfe; }
h1 { font-size: 20px; margin: 0 0 4px; word-break: break-all; }
h2 { font-size: 16px; margin: 28px 0 10px; }
header p { margin: 2px 0; color: var(--muted); }
code { font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
.cards { display: flex; flex-wrap: wrap; gap: 10px; }
.card { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 8px 14px; min-width: 120px; }
.card .value { font-size: 20px; font-weight: 600; }
.card .label { color: var(--muted); }
details.warning { background: #fff8e6; border: 1px solid #f0d48a; border-radius: 6px; padding: 6px 10px; margin: 6px 0; }
details.warning summary { cursor: pointer; }
details.warning ul { margin: 6px 0 2px; padding-left: 22px; font-family: ui-monospace, monospace; }
svg { width: 100%; height: auto; background: #fff; border: 1px solid var(--line); border-radius: 6px; }
svg text { font: 11px system-ui, sans-serif; fill: var(--ink); }
svg text.track { text-anchor: end; }
svg text.axis { text-anchor: middle; fill: var(--muted); }
svg line.tick { stroke: #eef1f5; }
svg line.end { stroke: #b3261e; stroke-dasharray: 4 3; stroke-width: 1.5; }
svg g.kind rect { fill: var(--accent); }
svg text.track.thin { fill: var(--muted); font-size: 10px; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 14px; margin: 0 0 8px; }
.legend .entry { display: inline-flex; align-items: center; gap: 5px; }
.legend .entry i { display: inline-block; width: 12px; height: 12px; border-radius: 2px; }
.legend small { color: var(--muted); }
#warnings h2, #totals h2 { margin-top: 16px; }
.note { color: var(--muted); margin: 6px 0; }
.controls { display: flex; gap: 10px; align-items: center; margin: 6px 0; flex-wrap: wrap; }
.controls input { padding: 3px 6px; border: 1px solid var(--line); border-radius: 4px; min-width: 220px; }
.controls button { padding: 2px 10px; }
table { border-collapse: collapse; width: 100%; background: #fff; border: 1px solid var(--line); }
th, td { padding: 3px 8px; border-bottom: 1px solid #eef1f5; text-align: left; white-space: nowrap; }
td:first-child { white-space: normal; word-break: break-all; }
th { background: #f1f4f9; }
th button { all: unset; cursor: pointer; font-weight: 600; }
th button:focus-visible { outline: 2px solid var(--accent); }
th[aria-sort="ascending"] button::after { content: " \25B2"; }
th[aria-sort="descending"] button::after { content: " \25BC"; }
.number { text-align: right; font-variant-numeric: tabular-nums; }
footer { margin-top: 32px; color: var(--muted); font-size: 12px; }
)";

// Renders every table from the data: a page of rows at a time, sorted by the column whose
// header is clicked (numbers largest first, text A to Z; a second click turns it round),
// filtered by the text in the table's first column.
const char kPageScript[] = R"(
(function () {
  'use strict';
  // The kernel names come first on the page, above the fold: a short page of them.
  var PAGE_ROWS = {'kernel-names': 12, 'kernel-directories': 100};
  var data = JSON.parse(document.getElementById('report-data').textContent);
  var formats = {
    text: function (v) { return v === null ? '' : String(v); },
    count: function (v) { return v === null ? '' : v.toLocaleString('en-US'); },
    us: function (v) {
      return v === null ? '' : (v / 1000).toLocaleString('en-US',
          {minimumFractionDigits: 1, maximumFractionDigits: 1});
    }
  };
  function element(name, className, text) {
    var e = document.createElement(name);
    if (className) { e.className = className; }
    if (text !== undefined) { e.textContent = text; }
    return e;
  }
  function makeTable(root, content) {
    var columns = content.columns, rows = content.rows, pageRows = PAGE_ROWS[root.id];
    var order = rows.map(function (row, i) { return i; });
    var shown = order, page = 0, sortColumn = -1, descending = false, filter = '';
    var controls = element('div', 'controls');
    var search = element('input');
    search.type = 'search';
    search.placeholder = 'Filter by ' + columns[0].title.toLowerCase();
    search.setAttribute('aria-label', search.placeholder);
    var previous = element('button', 'previous', '\u2039 Previous');
    var next = element('button', 'next', 'Next \u203A');
    var status = element('span', 'status');
    controls.append(search, previous, next, status);
    var table = element('table');
    var headRow = table.createTHead().insertRow();
    var headers = columns.map(function (column, i) {
      var th = element('th', column.format === 'text' ? '' : 'number');
      th.scope = 'col';
      th.setAttribute('aria-sort', 'none');
      var button = element('button', '', column.title);
      button.type = 'button';
      button.addEventListener('click', function () { sortBy(i); });
      th.appendChild(button);
      headRow.appendChild(th);
      return th;
    });
    var body = table.createTBody();
    root.append(controls, table);

    function applyFilter() {
      var needle = filter.toLowerCase();
      shown = needle === '' ? order : order.filter(function (i) {
        return String(rows[i][0]).toLowerCase().indexOf(needle) !== -1;
      });
    }
    function sortBy(c) {
      descending = sortColumn === c ? !descending : columns[c].format !== 'text';
      sortColumn = c;
      var sign = descending ? -1 : 1;
      order = order.slice().sort(function (a, b) {
        var x = rows[a][c], y = rows[b][c];
        if (x === null || y === null) {  // blanks last, either way round
          return (x === null) - (y === null) || a - b;
        }
        return (x < y ? -sign : x > y ? sign : 0) || a - b;
      });
      headers.forEach(function (th, i) {
        th.setAttribute('aria-sort', i !== c ? 'none' : descending ? 'descending' : 'ascending');
      });
      applyFilter();
      page = 0;
      render();
    }
    function render() {
      var first = page * pageRows, end = Math.min(shown.length, first + pageRows);
      var fragment = document.createDocumentFragment();
      for (var r = first; r < end; ++r) {
        var row = rows[shown[r]], tr = element('tr');
        for (var c = 0; c < columns.length; ++c) {
          var format = columns[c].format;
          tr.appendChild(element('td', format === 'text' ? '' : 'number', formats[format](row[c])));
        }
        fragment.appendChild(tr);
      }
      body.replaceChildren(fragment);
      status.textContent = shown.length === 0 ? 'no rows' :
          'rows ' + (first + 1).toLocaleString('en-US') + '\u2013' + end.toLocaleString('en-US') +
          ' of ' + shown.length.toLocaleString('en-US');
      previous.disabled = page === 0;
      next.disabled = end >= shown.length;
    }
    previous.addEventListener('click', function () { if (page > 0) { --page; render(); } });
    next.addEventListener('click', function () {
      if ((page + 1) * pageRows < shown.length) { ++page; render(); }
    });
    search.addEventListener('input', function () {
      filter = search.value;
      applyFilter();
      page = 0;
      render();
    });
    render();
  }
  makeTable(document.getElementById('kernel-names'), data.names);
  makeTable(document.getElementById('kernel-directories'), data.directories);
  document.documentElement.dataset.rendered = 'yes';
})();
)";

}  // namespace vorkel::launcher
