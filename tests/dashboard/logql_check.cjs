// Parses every LogQL query of the Grafana dashboard with Grafana's own LogQL grammar
// (@grafana/lezer-logql): the ten panel target expressions and the stream selector inside
// each label_values(...) template-variable query. Grafana's template variables are replaced
// by sample values first. Lezer recovers from syntax errors without failing, so a query
// counts as parsed only when its tree holds no error node.
//
// Usage: node logql_check.cjs DASHBOARD.json   (with @grafana/lezer-logql on NODE_PATH)
'use strict';
const fs = require('fs');
const { parser } = require('@grafana/lezer-logql');

const samples = {
  playbook: 'site.yml',
  run: '20261212T101010-3f2a',
  host: '.*',
  __range: '7d',
  __interval: '5m',
};

function substitute(query) {
  return query.replace(/\$(\w+)/g, (whole, name) => {
    if (!(name in samples)) throw new Error(`unknown template variable ${whole} in ${query}`);
    return samples[name];
  });
}

// Returns the text of the first error node, or null when the tree has none.
function firstError(query) {
  const tree = parser.parse(query);
  let found = null;
  tree.iterate({
    enter: (node) => {
      if (found === null && node.type.isError) found = `error node at offset ${node.from}`;
    },
  });
  return found;
}

const failures = [];
function check(what, query) {
  const concrete = substitute(query);
  const err = firstError(concrete);
  if (err !== null) failures.push(`${what}: ${err}: ${concrete}`);
}

// The checker itself must see faults: each of these is broken LogQL.
for (const broken of [
  '{job="quillmar"',
  'count(count_over_time({job="quillmar"}[7d])',
  'count_over_time({job="quillmar"})',
  '{job="quillmar", host=~}',
]) {
  if (firstError(broken) === null) failures.push(`the grammar accepted broken LogQL: ${broken}`);
}

const doc = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

const targets = [];
for (const panel of doc.panels) {
  for (const target of panel.targets) targets.push([`panel ${panel.id}`, target.expr]);
}
if (targets.length !== 10) failures.push(`want 10 target expressions, found ${targets.length}`);
for (const [what, expr] of targets) check(what, expr);

const variables = doc.templating.list;
if (variables.length !== 3) failures.push(`want 3 template variables, found ${variables.length}`);
for (const variable of variables) {
  // label_values(<stream selector>, <label>) is Grafana's template syntax, not LogQL.
  const m = /^label_values\((\{.*\}), *([A-Za-z_][A-Za-z0-9_]*)\)$/.exec(variable.query);
  if (m === null) {
    failures.push(`variable ${variable.name}: not label_values(selector, label): ${variable.query}`);
    continue;
  }
  check(`variable ${variable.name}`, m[1]);
}

if (failures.length > 0) {
  for (const f of failures) console.error(`FAIL ${f}`);
  process.exit(1);
}
console.log(`ok: ${targets.length} target expressions and ${variables.length} variable selectors parse as LogQL`);
