// Checks recorded answers against docs/openapi.yaml: each line of the records file is one JSON
// object {"method", "path", "status", "contentType", "body"}.
//
//   node check_answers.js OPENAPI_YAML RECORDS_JSONL
//
// Prints the findings and exits 1 when there are any, or when no answer was of the API.
"use strict";

const fs = require("fs");
const { OpenAPIDocument } = require("./openapi_answers");

function main([file, records]) {
  const doc = new OpenAPIDocument(file);
  const findings = new Set();
  const operations = new Set();
  let checked = 0;
  let other = 0;
  for (const line of fs.readFileSync(records, "utf8").split("\n")) {
    if (!line.trim()) continue;
    const answer = JSON.parse(line);
    // A HEAD answer is its GET's without the body.
    if (answer.method === "HEAD") continue;
    const found = doc.check(answer);
    if (found === null) {
      other++;
      continue;
    }
    checked++;
    operations.add(`${answer.method} ${doc.match(answer.path).template}`);
    for (const f of found) findings.add(f);
  }
  for (const f of findings) console.error(f);
  if (checked === 0) {
    console.error(`${records}: no answer of the API to check`);
    return 1;
  }
  if (findings.size) {
    console.error(`answers: ${findings.size} finding(s) in ${checked} answers`);
    return 1;
  }
  console.log(`answers: ${checked} answers of ${operations.size} methods and paths, each as documented ` +
    `(${other} answers of other paths, the console's, not checked)`);
  return 0;
}

process.exit(main(process.argv.slice(2)));
