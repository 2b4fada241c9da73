// A bounded test of every operation of docs/openapi.yaml against a running movrit serve:
// requests generated from the document's own schemas, valid and invalid, each answer checked.
//
//   node schema_driven.js OPENAPI_YAML BASE_URL [--seed N] [--per-operation N] [--records FILE]
//
// The service must be fresh: the test creates the first administrator, signs in and makes an
// API key, then sends for each operation (creations first, deletions and the logout last)
// --per-operation valid and as many invalid requests (bodies, path values and credentials)
// from a generator seeded with --seed, so a run is the same every time. Every answer must be
// no 5xx (a documented 503 aside), of a documented status, with a body that matches its
// schema; an invalid request must be refused with a 4xx and a valid body must not be refused
// with 400, since the schema holds every rule the service applies to it (a 400 marked
// "x-refused-beyond-schema" also answers what no schema can tell, such as a wrong current
// password; a request body marked "x-read-only-when" is read only in that state). Each
// operation also gets a request whose header field holds a control character (which the
// listener refuses as a malformed request), names holding a NUL character, list entries that
// are no host name, and null for each optional member: whichever of these its schema refuses
// must be refused, the others accepted. Prints the findings (exit 1) or what was covered.
"use strict";

const fs = require("fs");
const net = require("net");
const { OpenAPIDocument, short } = require("./openapi_answers");

const ADMIN = { username: "fuzz-admin", password: "Quiet-Lantern-58" };
const TIMEOUT_MS = 30000;

function options(argv) {
  const out = { seed: 1, perOperation: 12, records: null, positional: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--seed") out.seed = Number(argv[++i]);
    else if (argv[i] === "--per-operation") out.perOperation = Number(argv[++i]);
    else if (argv[i] === "--records") out.records = argv[++i];
    else out.positional.push(argv[i]);
  }
  return out;
}

// mulberry32: small, fast and the same on every machine.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

class Generator {
  constructor(doc, rand) {
    this.doc = doc;
    this.rand = rand;
  }
  int(lo, hi) {
    return lo + Math.floor(this.rand() * (hi - lo + 1));
  }
  pick(list) {
    return list[this.int(0, list.length - 1)];
  }
  chance(p) {
    return this.rand() < p;
  }
  text(min, max) {
    const chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    const n = this.int(min, Math.max(min, max));
    let s = "";
    for (let i = 0; i < n; i++) s += chars[this.int(0, chars.length - 1)];
    return s;
  }

  // The schema with its $refs and allOf parts merged into one object.
  flat(schema) {
    schema = this.doc.resolve(schema, "schema") || {};
    if (!schema.allOf) return schema;
    const out = { ...schema, properties: { ...(schema.properties || {}) }, required: [...(schema.required || [])] };
    delete out.allOf;
    for (const part of schema.allOf) {
      const p = this.flat(part);
      for (const [k, v] of Object.entries(p)) {
        if (k === "properties") Object.assign(out.properties, v);
        else if (k === "required") out.required.push(...v);
        else if (!(k in out)) out[k] = v;
      }
    }
    return out;
  }

  // One branch of anyOf/oneOf merged into the schema.
  branch(schema, which) {
    const alternatives = schema.anyOf || schema.oneOf;
    if (!alternatives) return schema;
    const b = this.flat(alternatives[which === undefined ? this.int(0, alternatives.length - 1) : which]);
    const out = { ...schema, ...b, properties: { ...(schema.properties || {}) }, required: [...(schema.required || [])] };
    delete out.anyOf;
    delete out.oneOf;
    for (const [k, v] of Object.entries(b.properties || {})) out.properties[k] = { ...(out.properties[k] || {}), ...this.flat(v) };
    out.required.push(...(b.required || []));
    return out;
  }

  // A value the schema accepts.
  valid(schema, depth = 0) {
    schema = this.branch(this.flat(schema));
    if ("const" in schema) return schema.const;
    if (schema.enum) return this.pick(schema.enum);
    // A pattern the generator cannot follow is met by the schema's examples.
    const followed = !schema.pattern || ["\\S", "^\\s*$"].includes(schema.pattern);
    if (schema.examples && schema.examples.length && (!followed || this.chance(0.8))) return this.pick(schema.examples);
    let type = schema.type;
    if (Array.isArray(type)) type = type.filter((t) => t !== "null")[0];
    if (!type) type = schema.properties ? "object" : "string";
    switch (type) {
      case "string": {
        if (schema.format === "email") return `${this.text(1, 8)}@example.com`;
        if (schema.format === "ipv4") return [0, 0, 0, 0].map(() => this.int(0, 255)).join(".");
        if (schema.format === "ipv6") return this.pick(["::1", "::", "2001:db8::" + this.int(1, 9999).toString(16)]);
        if (schema.pattern === "^\\s*$") return this.pick(["", "  "]);
        const min = schema.minLength || 0;
        return this.text(Math.max(min, schema.pattern ? 1 : 0), Math.min(schema.maxLength || min + 16, min + 16));
      }
      case "integer":
      case "number": {
        const lo = schema.minimum !== undefined ? schema.minimum : 0;
        const hi = schema.maximum !== undefined ? schema.maximum : lo + 1000;
        return this.int(lo, hi);
      }
      case "boolean":
        return this.chance(0.5);
      case "array": {
        const n = depth > 2 ? 0 : this.int(schema.minItems || 0, Math.max(schema.minItems || 0, 2));
        return Array.from({ length: n }, () => this.valid(schema.items || {}, depth + 1));
      }
      case "object": {
        const out = {};
        const required = new Set(schema.required || []);
        for (const [name, prop] of Object.entries(schema.properties || {})) {
          const p = this.flat(prop);
          if (p.readOnly) continue;
          if (required.has(name) || (depth < 3 && this.chance(0.5))) out[name] = this.valid(p, depth + 1);
        }
        if (schema.additionalProperties && typeof schema.additionalProperties === "object" && depth < 3) {
          for (let i = this.int(0, 2); i > 0; i--) out[this.text(1, 8)] = this.valid(schema.additionalProperties, depth + 1);
        }
        return out;
      }
      default:
        return null;
    }
  }

  // A value of another type than the schema's.
  wrongType(schema) {
    schema = this.flat(schema);
    const typesOf = (s) => (Array.isArray(s.type) ? s.type : [s.type || (s.properties ? "object" : "string")]);
    const alternatives = schema.anyOf || schema.oneOf;
    const type = alternatives ? alternatives.flatMap((a) => typesOf(this.flat(a))) : typesOf(schema);
    const candidates = [
      ["string", "not-a-" + this.text(1, 4)],
      ["integer", this.int(2, 99)],
      ["boolean", true],
      ["object", { x: 1 }],
      ["array", [1]],
    ].filter(([t]) => !type.includes(t) && !(t === "integer" && type.includes("number")));
    if (schema.enum) candidates.push(["", "no-such-value"]);
    return this.pick(candidates)[1];
  }

  // [what, body] variants with texts at the edge of what names and list entries hold: a NUL
  // character, and entries that are no host name. Whether each must be refused or accepted is
  // the schema's to say.
  edges(schema, base) {
    const s = this.flat(schema);
    const out = [];
    for (const [name, prop] of Object.entries(s.properties || {})) {
      const p = this.flat(prop);
      if (p.readOnly) continue;
      const types = Array.isArray(p.type) ? p.type : [p.type];
      if (types.includes("string")) out.push([`${name} holding a NUL character`, { ...base, [name]: "a\u0000b" }]);
      if (types.includes("array") && p.items && this.flat(p.items).type === "string") {
        for (const entry of ["", "a b", "host:80", "x\u0000y"])
          out.push([`${name} with the entry ${JSON.stringify(entry)}`, { ...base, [name]: [entry] }]);
      }
    }
    return out;
  }

  // [what, body] variants that break one rule of the body schema: each must be refused.
  invalid(schema, base) {
    const s = this.flat(schema);
    const out = [["a body that is not JSON", "{" + this.text(1, 6)], ["a list instead of an object", []]];
    const required = [...(s.required || [])];
    if (required.length) {
      const name = this.pick(required);
      const b = { ...base };
      delete b[name];
      out.push([`no ${name}`, b]);
    }
    if (s.additionalProperties === false) out.push(["an unknown member", { ...base, ["planted" + this.text(3, 6)]: 1 }]);
    const alternatives = s.anyOf || s.oneOf;
    if (alternatives) {
      const b = { ...base };
      for (const alt of alternatives) for (const r of this.flat(alt).required || []) delete b[r];
      out.push(["none of the alternatives", b]);
    }
    for (const [name, prop] of Object.entries(s.properties || {})) {
      const p = this.flat(prop);
      if (p.readOnly) continue;
      out.push([`${name} of another type`, { ...base, [name]: this.wrongType(p) }]);

      if ((p.type === "string" || !p.type) && (p.minLength || p.pattern) && required.includes(name))
        out.push([`${name} blank`, { ...base, [name]: p.minLength ? "" : "   " }]);
      if (p.type === "integer" && p.maximum !== undefined) out.push([`${name} too large`, { ...base, [name]: p.maximum + 1 }]);
      if (p.type === "integer" && p.minimum !== undefined) out.push([`${name} too small`, { ...base, [name]: p.minimum - 1 }]);
      if (p.enum) out.push([`${name} out of its values`, { ...base, [name]: "no-such-value" }]);
      if (p.type === "string" && p.minLength > 1)
        out.push([`${name} too short`, { ...base, [name]: this.text(1, p.minLength - 1) }]);
    }
    return out;
  }
}

// Which path values exist: the answers' records, by the collection they belong to.
class Known {
  constructor() {
    this.values = new Map();
  }
  static collection(template) {
    return template.replace("/exports/", "/").replace(/\/\{\w+\}(\/.*)?$/, "");
  }
  static field(param) {
    return { id: ["_id", "id"], key: ["_id"], name: ["name"], username: ["username"] }[param] || [param];
  }
  add(template, data) {
    const list = Array.isArray(data) ? data : [data];
    const bag = this.values.get(template) || new Map();
    for (const record of list) {
      if (!record || typeof record !== "object") continue;
      for (const [param, fields] of Object.entries({ id: ["_id", "id"], key: ["_id"], name: ["name"], username: ["username"] })) {
        for (const f of fields) {
          if (typeof record[f] === "string" && record[f] && record[f] !== ADMIN.username) {
            if (!bag.has(param)) bag.set(param, new Set());
            bag.get(param).add(record[f]);
          }
        }
      }
    }
    this.values.set(template, bag);
  }
  forget(template, value) {
    for (const set of (this.values.get(Known.collection(template)) || new Map()).values()) set.delete(value);
  }
  get(template, param) {
    const bag = this.values.get(Known.collection(template));
    return bag && bag.get(param) ? [...bag.get(param)] : [];
  }
}

// Creations first, then reads and changes, deletions, and the logout last (it ends the login).
function order([method, template]) {
  if (template === "/v1/adm/logout") return 9;
  return { POST: 0, GET: 1, PUT: 2, DELETE: 3 }[method] ?? 4;
}

async function send(base, req) {
  const headers = { ...(req.headers || {}) };
  let body;
  if (req.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = typeof req.body === "string" ? req.body : JSON.stringify(req.body);
  }
  const res = await fetch(base + req.path, { method: req.method, headers, body, redirect: "manual",
    signal: AbortSignal.timeout(TIMEOUT_MS) });
  const contentType = res.headers.get("content-type") || "";
  let text = "";
  // A live log stream runs as long as its job: its status and type are the answer.
  if (contentType.startsWith("text/event-stream")) await res.body.cancel();
  else text = await res.text();
  return { method: req.method, path: req.path.split("?")[0], status: res.status, contentType, body: text,
    allow: res.headers.get("allow") };
}

// A request written on a socket of its own, for bytes fetch() refuses to send (a control
// character in a header field); the answer as send() gives it.
function sendRaw(base, method, path, headerLines) {
  const url = new URL(base);
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: url.hostname, port: Number(url.port) });
    const chunks = [];
    socket.setTimeout(TIMEOUT_MS, () => socket.destroy(new Error("no answer in time")));
    socket.on("connect", () =>
      socket.end(`${method} ${path} HTTP/1.1\r\nHost: ${url.host}\r\n${headerLines.join("\r\n")}\r\nConnection: close\r\n\r\n`,
        "latin1"));
    socket.on("data", (d) => chunks.push(d));
    socket.on("error", reject);
    socket.on("close", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      const head = text.split("\r\n\r\n")[0];
      const status = Number((/^HTTP\/1\.[01] (\d{3})/.exec(head) || [])[1]);
      if (!status) return reject(new Error(`no HTTP answer: ${short(text)}`));
      const type = /\r\ncontent-type:\s*([^\r]*)/i.exec(head);
      resolve({ method, path, status, contentType: type ? type[1] : "", body: text.slice(head.length + 4), allow: null });
    });
  });
}

async function main(argv) {
  const opts = options(argv);
  const [file, base] = opts.positional;
  const doc = new OpenAPIDocument(file);
  const gen = new Generator(doc, random(opts.seed));
  const findings = [];
  const records = [];
  const known = new Known();
  const covered = new Set();
  let requests = 0;
  const started = Date.now();

  async function exchange(req, what, expect) {
    let answer;
    try {
      answer = req.rawHeaders ? await sendRaw(base, req.method, req.path, req.rawHeaders) : await send(base, req);
    } catch (e) {
      findings.push(`${req.method} ${req.path} (${what}): no answer: ${e.message}`);
      return null;
    }
    requests++;
    records.push(answer);
    // Findings name the documented path, so one fault of an operation is told once.
    const template = doc.match(answer.path).template;
    const named = (text) => text.split(answer.path).join(template);
    const where = `${req.method} ${template} (${what}) answered ${answer.status}`;
    const documented = doc.response(req.method, template, answer.status)[0];
    if (answer.status >= 500 && !(answer.status === 503 && documented))
      findings.push(`${where}: a server error: ${short(answer.body)}`);
    for (const f of doc.check(answer) || []) findings.push(named(`${f} (${what})`));
    if (expect === "refused" && (answer.status < 400 || answer.status >= 500))
      findings.push(`${where}: not refused: ${short(answer.body)}`);
    const beyond = documented && documented["x-refused-beyond-schema"];
    if (expect === "accepted" && answer.status === 400 && !beyond)
      findings.push(`${where}: a body the schema accepts was refused: ${short(req.body)} -> ${short(answer.body)}`);
    return answer;
  }

  // A fresh service: its first administrator, a login token and an API key.
  const init = await send(base, { method: "POST", path: "/init", body: ADMIN });
  if (init.status !== 201) throw new Error(`POST /init answered ${init.status}: ${init.body}`);
  const basic = "Basic " + Buffer.from(`${ADMIN.username}:${ADMIN.password}`).toString("base64");
  const login = await send(base, { method: "GET", path: "/login", headers: { Authorization: basic } });
  const token = JSON.parse(login.body).token;
  const auth = { Authorization: "Bearer " + token };
  const key = await send(base, { method: "POST", path: "/v1/adm/apikeys", headers: auth, body: { enabled: true } });
  const apiKey = JSON.parse(key.body).data._id;

  const operations = doc.operations().sort((a, b) => order(a) - order(b) || a[1].localeCompare(b[1]));
  for (const [method, template, op] of operations) {
    const security = op.security || doc.doc.security || [];
    const schemes = new Set(security.flatMap((s) => Object.keys(s)));
    const credentials = (valid) => {
      if (schemes.has("loginToken")) return valid ? auth : { Authorization: "Bearer not-a-token" };
      if (schemes.has("apiKey")) return { "X-API-Key": valid ? apiKey : "no-such-key-" + gen.text(8, 8) };
      if (schemes.has("basic")) {
        const user = valid ? ADMIN : { username: ADMIN.username, password: gen.text(8, 12) };
        return { Authorization: "Basic " + Buffer.from(`${user.username}:${user.password}`).toString("base64") };
      }
      return {};
    };
    const params = [...template.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);
    const paramSchema = (name) => {
      const p = (op.parameters || []).find((x) => x.name === name && x.in === "path");
      return gen.flat((p && p.schema) || {});
    };
    // A value of a record the service has (when existing and there is one), else one that
    // names nothing; "short" breaks the parameter's minimum length.
    const path = (existing, short = false) =>
      template.replace(/\{(\w+)\}/g, (_, p) => {
        const values = known.get(template, p);
        const min = paramSchema(p).minLength || 0;
        let value = "no-such-" + gen.text(Math.max(4, min - 8), Math.max(10, min - 8));
        if (existing && values.length) value = gen.pick(values);
        if (short) value = gen.text(1, Math.max(1, min - 1));
        return encodeURIComponent(value);
      });
    const limited = params.some((p) => paramSchema(p).minLength);
    const media = op.requestBody && op.requestBody.content && op.requestBody.content["application/json"];
    const schema = media && media.schema;
    // A body the service reads only in some state ("x-read-only-when") need not be refused.
    const mayIgnore = Boolean(op.requestBody && op.requestBody["x-read-only-when"]);
    const accepts = doc.requestValidator(method, template);
    // A valid body, by the schema itself: the generator tries again where it could not follow it.
    const validBody = () => {
      for (let tries = 0; tries < 20; tries++) {
        const b = gen.valid(schema);
        if (accepts(b)) return b;
      }
      throw new Error(`${method} ${template}: no body the schema accepts in 20 tries`);
    };
    const remember = (answer, req) => {
      if (!answer || answer.status >= 300 || !answer.contentType.startsWith("application/json")) return;
      let data;
      try {
        data = JSON.parse(answer.body).data;
      } catch (e) {
        return;
      }
      if (method === "DELETE") known.forget(template, decodeURIComponent(req.path.split("/").pop()));
      else if (data !== undefined) known.add(Known.collection(template), data);
    };
    covered.add(`${method} ${template}`);

    for (let i = 0; i < opts.perOperation; i++) {
      const req = { method, path: path(i % 3 !== 2), headers: credentials(true) };
      if (schema) req.body = validBody();
      remember(await exchange(req, "valid", schema ? "accepted" : null), req);
    }
    const broken = [];
    if (schema) {
      for (const [what, body] of gen.invalid(schema, validBody())) {
        // Only what the schema itself refuses counts as a broken body.
        let parsed = body;
        if (typeof body === "string") {
          try {
            parsed = JSON.parse(body);
          } catch (e) {
            parsed = undefined;
          }
        }
        if (parsed === undefined || !accepts(parsed)) broken.push([what, { body }, mayIgnore ? null : "refused"]);
      }
    }
    // null for an optional member: refused where the schema refuses it, read as absent where it allows it.
    const edges = [];
    if (schema) {
      const flat = gen.flat(schema);
      const required = new Set(flat.required || []);
      for (const [name, prop] of Object.entries(flat.properties || {})) {
        if (required.has(name) || gen.flat(prop).readOnly) continue;
        const body = { ...validBody(), [name]: null };
        edges.push([`${name} null`, { body }, accepts(body) ? "accepted" : mayIgnore ? null : "refused"]);
      }
      for (const [what, body] of gen.edges(schema, validBody()))
        edges.push([what, { body }, accepts(body) ? "accepted" : mayIgnore ? null : "refused"]);
    }
    for (const [what, change, expect] of edges) {
      const req = { method, path: path(true), headers: credentials(true), ...change };
      remember(await exchange(req, what, expect), req);
    }
    // Header bytes the listener cannot read as HTTP, before any route.
    for (const bytes of ["\x01", "\x7f", "\x00"]) {
      const answer = await exchange({ method, path: path(true), rawHeaders: [`X-Probe: a${bytes}b`] },
        `a header holding ${JSON.stringify(bytes)}`, "refused");
      if (answer && (answer.status !== 400 || answer.body !== "malformed request\n"))
        findings.push(`${method} ${template} (a header holding ${JSON.stringify(bytes)}) answered ${answer.status} ` +
          `${short(answer.body)}, not 400 "malformed request"`);
    }
    if (schemes.size) broken.push(["refused credentials", { headers: credentials(false) }, "refused"]);
    if (params.length) broken.push(["a path value that names nothing", { path: path(false) }, null]);
    if (limited) broken.push(["a path value shorter than its minimum", { path: path(false, true) }, "refused"]);
    for (let i = 0; i < opts.perOperation && broken.length; i++) {
      const [what, change, expect] = broken[i % broken.length];
      const req = { method, path: path(true), headers: credentials(true), ...change };
      if (schema && !("body" in change)) req.body = validBody();
      await exchange(req, what, expect);
    }
  }
  // A body beyond the small limit of the routes anyone may call.
  const large = await exchange({ method: "POST", path: "/init", body: JSON.stringify({ username: "x".repeat(16384) }) },
    "a body beyond its limit", "refused");
  if (large && large.status !== 413) findings.push(`POST /init (a body beyond its limit) answered ${large.status}, not 413`);
  // The one rule for a method a path does not have.
  for (const template of Object.keys(doc.doc.paths)) {
    const path = template.replace(/\{(\w+)\}/g, "x");
    const item = doc.doc.paths[template];
    const method = ["PATCH", "PUT", "DELETE", "POST"].find((m) => !item[m.toLowerCase()]);
    const answer = await exchange({ method, path, headers: auth }, "a method the path has not", null);
    if (answer && answer.status === 405) {
      const allow = Object.keys(item).filter((m) => ["get", "put", "post", "delete"].includes(m)).map((m) => m.toUpperCase());
      const got = (answer.allow || "").split(/,\s*/).filter(Boolean);
      if (allow.some((m) => !got.includes(m)))
        findings.push(`${method} ${path} answered 405 with Allow ${JSON.stringify(answer.allow)}, the path has ${allow.join(", ")}`);
    }
  }
  if (opts.records) fs.writeFileSync(opts.records, records.map((r) => JSON.stringify(r)).join("\n") + "\n");
  // One finding a fault: answers that differ only in their bodies (tokens, ids) tell it once.
  const byFault = new Map();
  for (const f of findings) {
    const key = f.replace(/the body .* does not match/, "the body does not match").replace(/: (a server error|not refused|a body the schema accepts was refused): .*/, ": $1");
    if (!byFault.has(key)) byFault.set(key, f);
  }
  const unique = [...byFault.values()];
  for (const f of unique) console.error(f);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (unique.length) {
    console.error(`schema-driven test: ${unique.length} finding(s) in ${requests} requests`);
    return 1;
  }
  console.log(`schema-driven test: ${covered.size} operations, ${requests} generated requests (seed ${opts.seed}), ` +
    `each answer as documented, in ${seconds} s`);
  return 0;
}

main(process.argv.slice(2)).then((code) => process.exit(code), (e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
