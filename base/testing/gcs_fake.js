// A small stand-in for Google Cloud Storage's JSON API, for tests and benchmarks only: no
// emulator of it is packaged. It serves the calls our GCS client and file system make, on
// 127.0.0.1, keeping object bytes in files under its data folder and their metadata in memory:
//   buckets: insert, get, list, delete;
//   objects: upload (media, multipart, resumable in chunks), get metadata, get media (with
//   Range), list (prefix, delimiter, startOffset, pageToken, maxResults, versions), patch,
//   delete, copyTo, rewriteTo, compose;
//   the OAuth token endpoint for service-account JWTs (RS256, checked with the key pair the
//   test made), which hands out the one bearer token every other call must carry.
// Versioning: a bucket created with {"versioning":{"enabled":true}} keeps replaced objects as
// older generations.
//
// node gcs_fake.js --port N --dir DATA --token TOKEN --public-key PEM_FILE [--bucket NAME]...
// Prints "ready <port>" once it listens.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

function parseArgs(argv) {
  const o = {port: 0, dir: '', token: '', publicKey: '', buckets: []};
  for (let i = 2; i < argv.length; i += 2) {
    const k = argv[i], v = argv[i + 1];
    if (k === '--port') o.port = Number(v);
    else if (k === '--dir') o.dir = v;
    else if (k === '--token') o.token = v;
    else if (k === '--public-key') o.publicKey = v;
    else if (k === '--bucket') o.buckets.push(v);
    else throw new Error('unknown option ' + k);
  }
  if (!o.dir || !o.token) throw new Error('--dir and --token are required');
  return o;
}

const opts = parseArgs(process.argv);
const publicKey = opts.publicKey ? fs.readFileSync(opts.publicKey, 'utf8') : '';
const buckets = new Map();  // name -> {name, versioning, objects: Map(name -> [generations, newest last])}
const uploads = new Map();  // upload id -> {bucket, meta, file, received, fd}
let counter = 0;
let generationClock = Date.now() * 1000;

function newFile() {
  return path.join(opts.dir, 'blob-' + (++counter));
}

function addBucket(name, versioning) {
  const b = {name, versioning: !!versioning, objects: new Map(), created: new Date().toISOString()};
  buckets.set(name, b);
  return b;
}
for (const name of opts.buckets) addBucket(name, false);

function sendJson(res, status, body, headers) {
  const text = JSON.stringify(body);
  res.writeHead(status, Object.assign({'Content-Type': 'application/json; charset=UTF-8',
                                        'Content-Length': Buffer.byteLength(text)}, headers || {}));
  res.end(text);
}

function sendError(res, status, message, reason) {
  sendJson(res, status, {error: {code: status, message, errors: [{message, domain: 'global', reason: reason || ''}]}});
}

function bucketResource(b) {
  return {kind: 'storage#bucket', id: b.name, name: b.name, timeCreated: b.created, updated: b.created,
          versioning: {enabled: b.versioning}, location: 'US', storageClass: 'STANDARD'};
}

function objectResource(b, o) {
  const r = {kind: 'storage#object', id: `${b.name}/${o.name}/${o.generation}`, name: o.name, bucket: b.name,
             generation: String(o.generation), metageneration: String(o.metageneration),
             contentType: o.contentType, size: String(o.size), md5Hash: o.md5, crc32c: o.crc32c,
             timeCreated: o.created, updated: o.updated, storageClass: 'STANDARD',
             etag: o.md5 + o.generation, selfLink: '', mediaLink: ''};
  if (o.metadata && Object.keys(o.metadata).length) r.metadata = o.metadata;
  if (o.deleted) r.timeDeleted = o.deleted;
  return r;
}

// CRC32C (Castagnoli), base64 of the big-endian value, as the service reports it.
const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0x82f63b78 ^ (c >>> 1) : c >>> 1;
    t[i] = c >>> 0;
  }
  return t;
})();
function crc32cUpdate(crc, buf) {
  let c = ~crc >>> 0;
  for (let i = 0; i < buf.length; i++) c = crcTable[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}
function crcText(crc) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(crc >>> 0);
  return b.toString('base64');
}

// Hashes a stored file without reading it whole into memory.
function digestFile(file) {
  const md5 = crypto.createHash('md5');
  let crc = 0;
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(1 << 20);
  let n;
  while ((n = fs.readSync(fd, buf, 0, buf.length, null)) > 0) {
    md5.update(buf.subarray(0, n));
    crc = crc32cUpdate(crc, buf.subarray(0, n));
  }
  fs.closeSync(fd);
  return {md5: md5.digest('base64'), crc32c: crcText(crc)};
}

function live(b, name) {
  const gens = b.objects.get(name);
  if (!gens) return null;
  const last = gens[gens.length - 1];
  return last && !last.deleted ? last : null;
}

function findGeneration(b, name, generation) {
  const gens = b.objects.get(name) || [];
  return gens.find((o) => String(o.generation) === String(generation)) || null;
}

// Stores a finished file as the object's newest generation, honouring ifGenerationMatch.
function commitObject(b, meta, file, query) {
  const name = meta.name;
  const current = live(b, name);
  if (query.ifGenerationMatch !== undefined) {
    const want = String(query.ifGenerationMatch);
    if ((want === '0' && current) || (want !== '0' && (!current || String(current.generation) !== want))) {
      fs.rmSync(file, {force: true});
      return {error: [412, 'Precondition Failed', 'conditionNotMet']};
    }
  }
  const stat = fs.statSync(file);
  const d = digestFile(file);
  const now = new Date().toISOString();
  const o = {name, file, size: stat.size, md5: d.md5, crc32c: d.crc32c, generation: ++generationClock,
             metageneration: 1, contentType: meta.contentType || 'application/octet-stream',
             metadata: meta.metadata || {}, created: now, updated: now, deleted: null};
  let gens = b.objects.get(name);
  if (!gens) b.objects.set(name, gens = []);
  if (!b.versioning) {
    for (const old of gens) fs.rmSync(old.file, {force: true});
    gens.length = 0;
  } else if (current) {
    current.deleted = now;
  }
  gens.push(o);
  return {object: o};
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Streams the request body into a file (appending), without holding it in memory.
function bodyToFile(req, file, flags) {
  return new Promise((resolve, reject) => {
    const out = fs.createWriteStream(file, {flags});
    let n = 0;
    req.on('data', (c) => { n += c.length; });
    req.pipe(out);
    out.on('finish', () => resolve(n));
    out.on('error', reject);
    req.on('error', reject);
  });
}

function jsonBody(buf) {
  if (!buf.length) return {};
  return JSON.parse(buf.toString('utf8'));
}

// The multipart/related body of uploadType=multipart: a JSON part, then the media part.
function splitMultipart(buf, contentType) {
  const m = /boundary="?([^";]+)"?/.exec(contentType || '');
  if (!m) throw new Error('multipart upload without boundary');
  const delim = Buffer.from('--' + m[1]);
  const parts = [];
  let pos = buf.indexOf(delim);
  while (pos >= 0) {
    let start = pos + delim.length;
    if (buf.subarray(start, start + 2).toString() === '--') break;
    start = buf.indexOf('\r\n\r\n', start) + 4;
    let end = buf.indexOf(delim, start);
    if (end < 0) throw new Error('unterminated multipart body');
    const headers = buf.subarray(pos + delim.length, start).toString();
    parts.push({headers, body: buf.subarray(start, end - 2)});
    pos = end;
  }
  if (parts.length < 2) throw new Error('multipart upload needs two parts');
  return parts;
}

// --- OAuth token endpoint ---------------------------------------------------------------------

function b64urlDecode(s) {
  return Buffer.from(s.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

function checkAssertion(jwt) {
  const parts = jwt.split('.');
  if (parts.length !== 3) return 'malformed assertion';
  const header = JSON.parse(b64urlDecode(parts[0]).toString());
  const claims = JSON.parse(b64urlDecode(parts[1]).toString());
  if (header.alg !== 'RS256') return 'unsupported algorithm';
  if (!publicKey) return 'no service account configured';
  const ok = crypto.verify('RSA-SHA256', Buffer.from(parts[0] + '.' + parts[1]), publicKey, b64urlDecode(parts[2]));
  if (!ok) return 'Invalid JWT Signature.';
  const now = Math.floor(Date.now() / 1000);
  if (!(claims.exp > now) || !(claims.iat <= now + 60)) return 'Invalid JWT: Token must be a short-lived token';
  if (!claims.scope) return 'Invalid JWT: no scope';
  return '';
}

async function handleToken(req, res) {
  const form = new URLSearchParams((await readBody(req)).toString());
  if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') {
    return sendJson(res, 400, {error: 'unsupported_grant_type', error_description: 'Invalid grant_type'});
  }
  let problem;
  try {
    problem = checkAssertion(form.get('assertion') || '');
  } catch (e) {
    problem = 'malformed assertion';
  }
  if (problem) return sendJson(res, 400, {error: 'invalid_grant', error_description: problem});
  sendJson(res, 200, {access_token: opts.token, expires_in: 3599, token_type: 'Bearer'});
}

// --- buckets ----------------------------------------------------------------------------------

async function handleBuckets(req, res, segs, query) {
  if (segs.length === 0) {
    if (req.method === 'GET') {
      return sendJson(res, 200, {kind: 'storage#buckets', items: [...buckets.values()].map(bucketResource)});
    }
    if (req.method === 'POST') {
      const body = jsonBody(await readBody(req));
      if (!body.name) return sendError(res, 400, 'Required', 'required');
      if (buckets.has(body.name)) return sendError(res, 409, 'You already own this bucket.', 'conflict');
      const b = addBucket(body.name, body.versioning && body.versioning.enabled);
      return sendJson(res, 200, bucketResource(b));
    }
  }
  const b = buckets.get(segs[0]);
  if (!b) return sendError(res, 404, 'The specified bucket does not exist.', 'notFound');
  if (segs.length === 1) {
    if (req.method === 'GET') return sendJson(res, 200, bucketResource(b));
    if (req.method === 'DELETE') {
      for (const gens of b.objects.values()) if (gens.some((o) => !o.deleted)) {
        return sendError(res, 409, 'The bucket you tried to delete is not empty.', 'conflict');
      }
      buckets.delete(b.name);
      res.writeHead(204);
      return res.end();
    }
  }
  if (segs[1] === 'o') return handleObjects(req, res, b, segs.slice(2), query);
  sendError(res, 404, 'Not Found', 'notFound');
}

// --- objects ----------------------------------------------------------------------------------

function listObjects(res, b, query) {
  const prefix = query.prefix || '';
  const delimiter = query.delimiter || '';
  const max = Math.min(Number(query.maxResults || 1000), 1000);
  const after = query.pageToken ? Buffer.from(query.pageToken, 'base64').toString() : '';
  const start = query.startOffset || '';
  const versions = query.versions === 'true';
  const names = [...b.objects.keys()].filter((n) => n.startsWith(prefix) && n >= start).sort();
  const items = [];
  const prefixes = new Set();
  let last = '';
  let more = false;
  for (const name of names) {
    if (after && name <= after) continue;
    let entry = null;
    if (delimiter) {
      const i = name.indexOf(delimiter, prefix.length);
      if (i >= 0) entry = name.substring(0, i + delimiter.length);
    }
    if (entry !== null) {
      if (after && entry <= after) continue;
      if (prefixes.has(entry)) continue;
    } else if (!versions && !live(b, name)) {
      continue;
    }
    if (items.length + prefixes.size >= max) {
      more = true;
      break;
    }
    if (entry !== null) {
      prefixes.add(entry);
      last = entry + '\uffff';
    } else {
      const gens = versions ? b.objects.get(name) : [live(b, name)];
      for (const o of gens) items.push(objectResource(b, o));
      last = name;
    }
  }
  const body = {kind: 'storage#objects'};
  if (items.length) body.items = items;
  if (prefixes.size) body.prefixes = [...prefixes];
  if (more) body.nextPageToken = Buffer.from(last).toString('base64');
  sendJson(res, 200, body);
}

function sendMedia(req, res, o) {
  const headers = {'Content-Type': o.contentType, 'x-goog-generation': String(o.generation),
                   'x-goog-hash': `crc32c=${o.crc32c},md5=${o.md5}`, 'Accept-Ranges': 'bytes'};
  let start = 0, end = o.size - 1, status = 200;
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
  if (range) {
    if (range[1] === '') {
      start = Math.max(0, o.size - Number(range[2]));
    } else {
      start = Number(range[1]);
      if (range[2] !== '') end = Math.min(end, Number(range[2]));
    }
    if (start >= o.size && o.size > 0) {
      res.writeHead(416, {'Content-Range': `bytes */${o.size}`});
      return res.end();
    }
    status = 206;
    headers['Content-Range'] = `bytes ${start}-${end}/${o.size}`;
  }
  headers['Content-Length'] = String(Math.max(0, end - start + 1));
  res.writeHead(status, headers);
  if (o.size === 0 || end < start) return res.end();
  fs.createReadStream(o.file, {start, end}).pipe(res);
}

function selectObject(b, name, query) {
  return query.generation ? findGeneration(b, name, query.generation) : live(b, name);
}

function copyInto(src, b, destName, destMeta, query, res, asRewrite) {
  const file = newFile();
  fs.copyFileSync(src.file, file);
  const meta = Object.assign({name: destName, contentType: src.contentType, metadata: src.metadata}, destMeta || {});
  meta.name = destName;
  const r = commitObject(b, meta, file, query);
  if (r.error) return sendError(res, r.error[0], r.error[1], r.error[2]);
  const resource = objectResource(b, r.object);
  if (!asRewrite) return sendJson(res, 200, resource);
  sendJson(res, 200, {kind: 'storage#rewriteResponse', totalBytesRewritten: String(r.object.size),
                      objectSize: String(r.object.size), done: true, resource});
}

async function handleObjects(req, res, b, segs, query) {
  if (segs.length === 0) {
    if (req.method === 'GET') return listObjects(res, b, query);
    return sendError(res, 405, 'Method not allowed', 'methodNotAllowed');
  }
  const name = segs[0];
  if (segs.length === 1) {
    if (req.method === 'GET') {
      const o = selectObject(b, name, query);
      if (!o) return sendError(res, 404, `No such object: ${b.name}/${name}`, 'notFound');
      if (query.alt === 'media') return sendMedia(req, res, o);
      return sendJson(res, 200, objectResource(b, o));
    }
    if (req.method === 'DELETE') {
      const gens = b.objects.get(name) || [];
      const o = selectObject(b, name, query);
      if (!o) return sendError(res, 404, `No such object: ${b.name}/${name}`, 'notFound');
      if (b.versioning && !query.generation) {
        o.deleted = new Date().toISOString();
      } else {
        fs.rmSync(o.file, {force: true});
        gens.splice(gens.indexOf(o), 1);
        if (!gens.length) b.objects.delete(name);
      }
      res.writeHead(204);
      return res.end();
    }
    if (req.method === 'PATCH' || req.method === 'PUT') {
      const o = live(b, name);
      if (!o) return sendError(res, 404, `No such object: ${b.name}/${name}`, 'notFound');
      const body = jsonBody(await readBody(req));
      if (body.contentType) o.contentType = body.contentType;
      if (body.metadata) {
        o.metadata = Object.assign(o.metadata || {}, body.metadata);
        for (const k of Object.keys(o.metadata)) if (o.metadata[k] === null) delete o.metadata[k];
      }
      o.metageneration++;
      o.updated = new Date().toISOString();
      return sendJson(res, 200, objectResource(b, o));
    }
  }
  // {name}/copyTo/b/{dest}/o/{destName} and {name}/rewriteTo/b/{dest}/o/{destName}
  if (segs.length === 5 && (segs[1] === 'copyTo' || segs[1] === 'rewriteTo') && segs[2] === 'b' && segs[4] === 'o') {
    return sendError(res, 400, 'Destination object name missing', 'invalid');
  }
  if (segs.length === 6 && (segs[1] === 'copyTo' || segs[1] === 'rewriteTo') && segs[2] === 'b' && segs[4] === 'o' &&
      req.method === 'POST') {
    const src = query.sourceGeneration ? findGeneration(b, name, query.sourceGeneration) : live(b, name);
    if (!src) return sendError(res, 404, `No such object: ${b.name}/${name}`, 'notFound');
    const dest = buckets.get(segs[3]);
    if (!dest) return sendError(res, 404, 'The specified bucket does not exist.', 'notFound');
    const meta = jsonBody(await readBody(req));
    return copyInto(src, dest, segs[5], meta, query, res, segs[1] === 'rewriteTo');
  }
  if (segs.length === 2 && segs[1] === 'compose' && req.method === 'POST') {
    const body = jsonBody(await readBody(req));
    const sources = body.sourceObjects || [];
    if (!sources.length || sources.length > 32) return sendError(res, 400, 'Invalid number of source objects', 'invalid');
    const file = newFile();
    fs.writeFileSync(file, '');
    for (const s of sources) {
      const o = s.generation ? findGeneration(b, s.name, s.generation) : live(b, s.name);
      if (!o) {
        fs.rmSync(file, {force: true});
        return sendError(res, 404, `No such object: ${b.name}/${s.name}`, 'notFound');
      }
      fs.appendFileSync(file, fs.readFileSync(o.file));
    }
    const meta = Object.assign({}, body.destination || {}, {name});
    const r = commitObject(b, meta, file, query);
    if (r.error) return sendError(res, r.error[0], r.error[1], r.error[2]);
    return sendJson(res, 200, objectResource(b, r.object));
  }
  sendError(res, 404, 'Not Found', 'notFound');
}

// --- uploads ----------------------------------------------------------------------------------

async function handleUpload(req, res, b, query) {
  const type = query.uploadType;
  if (req.method === 'POST' && type === 'media') {
    if (!query.name) return sendError(res, 400, 'Required parameter: name', 'required');
    const file = newFile();
    await bodyToFile(req, file, 'w');
    const r = commitObject(b, {name: query.name, contentType: req.headers['content-type']}, file, query);
    if (r.error) return sendError(res, r.error[0], r.error[1], r.error[2]);
    return sendJson(res, 200, objectResource(b, r.object));
  }
  if (req.method === 'POST' && type === 'multipart') {
    const parts = splitMultipart(await readBody(req), req.headers['content-type']);
    const meta = JSON.parse(parts[0].body.toString('utf8'));
    if (query.name) meta.name = query.name;
    if (!meta.name) return sendError(res, 400, 'Required parameter: name', 'required');
    const ct = /content-type:\s*([^\r\n]+)/i.exec(parts[1].headers);
    if (!meta.contentType && ct) meta.contentType = ct[1].trim();
    const file = newFile();
    fs.writeFileSync(file, parts[1].body);
    const r = commitObject(b, meta, file, query);
    if (r.error) return sendError(res, r.error[0], r.error[1], r.error[2]);
    return sendJson(res, 200, objectResource(b, r.object));
  }
  if (req.method === 'POST' && type === 'resumable') {
    const meta = jsonBody(await readBody(req));
    if (query.name) meta.name = query.name;
    if (!meta.name) return sendError(res, 400, 'Required parameter: name', 'required');
    const id = crypto.randomBytes(12).toString('hex');
    const file = newFile();
    fs.writeFileSync(file, '');
    uploads.set(id, {bucket: b, meta, file, received: 0, query});
    const host = req.headers.host;
    res.writeHead(200, {'Location': `http://${host}/upload/storage/v1/b/${encodeURIComponent(b.name)}/o?uploadType=resumable&upload_id=${id}`,
                        'Content-Length': '0'});
    return res.end();
  }
  if (req.method === 'PUT' && type === 'resumable') return continueResumable(req, res, query);
  if (req.method === 'DELETE' && type === 'resumable') {
    const up = uploads.get(query.upload_id);
    if (up) fs.rmSync(up.file, {force: true});
    uploads.delete(query.upload_id);
    res.writeHead(499);
    return res.end();
  }
  sendError(res, 400, 'Unsupported upload', 'invalid');
}

// A chunk "bytes a-b/total|*", or a status query "bytes */total|*".
async function continueResumable(req, res, query) {
  const up = uploads.get(query.upload_id);
  if (!up) return sendError(res, 404, 'No such upload', 'notFound');
  const cr = req.headers['content-range'] || '';
  let m = /^bytes \*\/(\d+|\*)$/.exec(cr);
  let total = null;
  if (m) {
    await readBody(req);
    if (m[1] !== '*') total = Number(m[1]);
  } else if ((m = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(cr))) {
    const first = Number(m[1]);
    if (first !== up.received) {
      await readBody(req);
      return sendError(res, 400, `Invalid request. According to the Content-Range header, the upload offset is ${first} byte(s), which exceeds already uploaded size of ${up.received} byte(s).`, 'invalid');
    }
    up.received += await bodyToFile(req, up.file, 'a');
    if (m[3] !== '*') total = Number(m[3]);
  } else if (!cr) {
    up.received += await bodyToFile(req, up.file, 'a');
    total = up.received;
  } else {
    await readBody(req);
    return sendError(res, 400, 'Bad Content-Range', 'invalid');
  }
  if (total !== null && up.received >= total) {
    uploads.delete(query.upload_id);
    const r = commitObject(up.bucket, up.meta, up.file, up.query);
    if (r.error) return sendError(res, r.error[0], r.error[1], r.error[2]);
    return sendJson(res, 200, objectResource(up.bucket, r.object));
  }
  const headers = {'Content-Length': '0'};
  if (up.received > 0) headers['Range'] = `bytes=0-${up.received - 1}`;
  res.writeHead(308, headers);
  res.end();
}

// --- dispatch ---------------------------------------------------------------------------------

async function handle(req, res) {
  const url = new URL(req.url, 'http://localhost');
  const query = Object.fromEntries(url.searchParams);
  if (req.method === 'POST' && url.pathname === '/token') return handleToken(req, res);
  if (req.headers.authorization !== 'Bearer ' + opts.token) {
    await readBody(req).catch(() => {});
    return sendJson(res, 401, {error: {code: 401, message: 'Invalid Credentials',
                                       errors: [{message: 'Invalid Credentials', domain: 'global', reason: 'authError',
                                                 locationType: 'header', location: 'Authorization'}]}},
                    {'WWW-Authenticate': 'Bearer realm="https://accounts.google.com/"'});
  }
  // Object names may hold "/" encoded as %2F: split the raw path, then decode each segment.
  const raw = url.pathname.split('/').filter((s, i) => i > 0).map(decodeURIComponent);
  if (raw[0] === 'storage' && raw[1] === 'v1' && raw[2] === 'b') return handleBuckets(req, res, raw.slice(3), query);
  if (raw[0] === 'download' && raw[1] === 'storage' && raw[2] === 'v1' && raw[3] === 'b') {
    query.alt = 'media';
    return handleBuckets(req, res, raw.slice(4), query);
  }
  if (raw[0] === 'upload' && raw[1] === 'storage' && raw[2] === 'v1' && raw[3] === 'b' && raw[5] === 'o') {
    const b = buckets.get(raw[4]);
    if (!b) return sendError(res, 404, 'The specified bucket does not exist.', 'notFound');
    return handleUpload(req, res, b, query);
  }
  sendError(res, 404, 'Not Found', 'notFound');
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) sendError(res, 400, String(e && e.message || e), 'invalid');
    else res.destroy();
  });
});
server.keepAliveTimeout = 30000;
server.listen(opts.port, '127.0.0.1', () => {
  process.stdout.write('ready ' + server.address().port + '\n');
});
