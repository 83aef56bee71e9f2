// A test double of the vendor's sync service. It checks every API request the client makes
// (method, path, headers and their order, query encoding, body form) and answers from a real
// object store: object contents live in the loopback S3 server behind its signature check, and
// transfers are signed as real presigned URLs of that server, so the bytes travel there and
// the signature is verified there.
//
// Usage: node --openssl-legacy-provider vendor_service.js PORT S3_ORIGIN BUCKET
// Keys of the S3 server come from DREL_S3_ACCESS_KEY_ID and DREL_S3_SECRET_ACCESS_KEY.
//
// Control endpoints (for tests; never called by the client):
//   POST /__drel/account   {"token", "quota"?, "state"?, "expires_at"?, "purge_at"?, "manage_url"?}
//                          registers a bearer token with an empty space of its own
//   POST /__drel/script    {"rules": [...], "knobs": {...}} replaces the script
//   GET  /__drel/log       {"requests": [...], "violations": [...]}
//   POST /__drel/reset     empties the log and the script
//   POST /__drel/oauth...  the authorization server's settings and log: see vendor_oauth.js
//   ANY  /__drel/storage/STATUS  a storage host that answers STATUS (for statuses the S3 server
//                          does not give on demand); its requests are logged with their headers
// A rule answers a matching API request (after its checks) instead of the service:
//   {"method"?, "path"? (regexp over the path), "query"? (regexp over the raw query), "token"?,
//    "times"?, "status", "error"? ({"code","message","retry_after"} or any JSON), "body"? (raw
//    text), "json"? (a JSON value sent as body), "headers"?}
// Knobs change the service's own answers:
//   page_size (objects per list page, default 1000), expire_signatures (the next N signed
//   transfers are signed as already expired, so the store refuses them with 403),
//   expires_at (a fixed "expires_at" for every signature), expires_text (send it as RFC 3339),
//   lower_method (send "get"/"put"), sign_expires_in (seconds the store accepts a signature),
//   endless_list (every list page is empty and names a fresh cursor), list_delay_ms (each list
//   page is answered only after this long).
'use strict';
const http = require('http');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');

const [port, s3Origin, bucket] = process.argv.slice(2);
const s3Url = new URL(s3Origin);
const s3Host = s3Url.host;
const signer = new SignatureV4({
  credentials: {
    accessKeyId: process.env.DREL_S3_ACCESS_KEY_ID,
    secretAccessKey: process.env.DREL_S3_SECRET_ACCESS_KEY,
  },
  region: 'us-east-1',
  service: 's3',
  sha256: Sha256,
  uriEscapePath: false,
  applyChecksum: false,
});
const s3Agent = new http.Agent({ keepAlive: true, maxSockets: 16 });

const CLIENT = 'windows/0.136.0';
const LEVEL = '2';
const accounts = new Map(); // token -> account
let nextAccount = 1;
let script = { rules: [], knobs: {} };
let requests = [];
let violations = [];

// ---- S3 side -------------------------------------------------------------------------------

function encodeKeyPath(key) {
  return Buffer.from(key, 'utf8')
    .toString('latin1')
    .split('')
    .map((ch) => {
      const c = ch.charCodeAt(0);
      if (/[A-Za-z0-9\-._~/]/.test(ch)) return ch;
      return '%' + c.toString(16).toUpperCase().padStart(2, '0');
    })
    .join('');
}

function rfc3986(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

async function presign(method, objectKey, query, options = {}) {
  const path = '/' + bucket + '/' + encodeKeyPath(objectKey);
  const expiresIn = options.expired ? 60 : options.expiresIn || 900;
  const signingDate = options.expired ? new Date(Date.now() - 7200 * 1000) : new Date();
  const signed = await signer.presign(
    {
      method,
      protocol: 'http:',
      hostname: s3Host,
      path,
      query: query || {},
      headers: { host: s3Host, 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' },
    },
    {
      signingDate,
      expiresIn,
      unsignableHeaders: new Set(['x-amz-content-sha256']),
      unhoistableHeaders: new Set(['x-amz-content-sha256']),
    },
  );
  const qs = Object.entries(signed.query)
    .map(([k, v]) => rfc3986(k) + '=' + rfc3986(String(v)))
    .join('&');
  return `http://${s3Host}${path}?${qs}`;
}

function s3Request(method, url) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent: s3Agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

function xmlText(text) {
  return text
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
    .replace(/&amp;/g, '&');
}

// Every object of the account whose key begins with `prefix`, sorted by key.
async function listAccount(account, prefix) {
  const out = [];
  let token;
  for (;;) {
    const query = { 'list-type': '2', prefix: account.root + prefix };
    if (token) query['continuation-token'] = token;
    const url = await presign('GET', '', query);
    const res = await s3Request('GET', url);
    if (res.status !== 200) throw new Error('S3 list answered ' + res.status);
    const xml = res.body.toString('utf8');
    for (const m of xml.matchAll(/<Contents>([\s\S]*?)<\/Contents>/g)) {
      const key = xmlText(/<Key>([\s\S]*?)<\/Key>/.exec(m[1])[1]);
      if (!key.startsWith(account.root + prefix)) continue;
      out.push({
        key: key.slice(account.root.length),
        size: Number(/<Size>(\d+)<\/Size>/.exec(m[1])[1]),
        modified: /<LastModified>([^<]*)<\/LastModified>/.exec(m[1])[1],
      });
    }
    const next = /<NextContinuationToken>([^<]*)<\/NextContinuationToken>/.exec(xml);
    if (!next) break;
    token = xmlText(next[1]);
  }
  out.sort((a, b) => (Buffer.compare(Buffer.from(a.key), Buffer.from(b.key))));
  return out;
}

// ---- checks of the client's requests ---------------------------------------------------------

// Form encoding as the client must write it: space as "+", letters, digits and "*-._" kept.
function formEncode(text) {
  let out = '';
  for (const byte of Buffer.from(text, 'utf8')) {
    const ch = String.fromCharCode(byte);
    if (/[A-Za-z0-9*\-._]/.test(ch)) out += ch;
    else if (ch === ' ') out += '+';
    else out += '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function formDecode(text) {
  return Buffer.from(
    text.replace(/\+/g, ' ').replace(/%([0-9A-Fa-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))),
    'latin1',
  ).toString('utf8');
}

// Compact JSON with object members in ascending order of their names.
function canonical(value) {
  if (Array.isArray(value)) return '[' + value.map(canonical).join(',') + ']';
  if (value && typeof value === 'object') {
    return (
      '{' +
      Object.keys(value)
        .sort()
        .map((k) => JSON.stringify(k) + ':' + canonical(value[k]))
        .join(',') +
      '}'
    );
  }
  return JSON.stringify(value);
}

const ENDPOINTS = {
  '/v1/sync/list': { method: 'GET', query: [['prefix', true], ['after', false]] },
  '/v1/sync/stat': { method: 'GET', query: [['key', true]] },
  '/v1/sync/usage': { method: 'GET', query: [] },
  '/v1/sync/delete': { method: 'POST' },
  '/v1/sync/sign': { method: 'POST' },
  '/v1/sync/level': { method: 'POST' },
};

// The problems of one API request, as texts; empty when it is what the client must send.
function problemsOf(req, path, rawQuery, body) {
  const problems = [];
  const endpoint = ENDPOINTS[path];
  if (!endpoint) return ['unknown path ' + path];
  if (req.method !== endpoint.method) problems.push(`${path} wants ${endpoint.method}, got ${req.method}`);
  const order = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) order.push(req.rawHeaders[i].toLowerCase());
  const want = ['authorization', 'accept', 'x-drel-client', 'x-drel-format-level'];
  if (endpoint.method === 'POST') want.push('content-type');
  const seen = order.filter((h) => want.includes(h));
  if (seen.join(',') !== want.join(',')) problems.push('headers in order ' + want.join(',') + ', got ' + seen.join(','));
  if (!/^Bearer \S+$/.test(req.headers.authorization || '')) problems.push('authorization is not a bearer token');
  if (req.headers.accept !== 'application/json') problems.push('accept: ' + req.headers.accept);
  if (req.headers['x-drel-client'] !== CLIENT) problems.push('x-drel-client: ' + req.headers['x-drel-client']);
  if (req.headers['x-drel-format-level'] !== LEVEL) problems.push('x-drel-format-level: ' + req.headers['x-drel-format-level']);
  if (endpoint.method === 'GET') {
    if (body.length) problems.push('a GET with a body');
    if (req.headers['content-type']) problems.push('a GET with a content type');
    const pairs = rawQuery === '' ? [] : rawQuery.split('&');
    const names = [];
    for (const pair of pairs) {
      const eq = pair.indexOf('=');
      if (eq < 0) {
        problems.push('query pair without "="');
        continue;
      }
      const name = formDecode(pair.slice(0, eq));
      const value = formDecode(pair.slice(eq + 1));
      names.push(name);
      if (formEncode(name) + '=' + formEncode(value) !== pair) problems.push('query not form-encoded: ' + pair);
    }
    const allowed = endpoint.query.map(([n]) => n);
    const required = endpoint.query.filter(([, r]) => r).map(([n]) => n);
    const expectedOrder = allowed.filter((n) => names.includes(n));
    if (names.join('&') !== expectedOrder.join('&')) problems.push('query names ' + names.join('&'));
    for (const n of required) if (!names.includes(n)) problems.push('query lacks ' + n);
  } else {
    if (req.headers['content-type'] !== 'application/json') problems.push('content-type: ' + req.headers['content-type']);
    let parsed;
    try {
      parsed = JSON.parse(body.toString('utf8'));
    } catch (e) {
      problems.push('body is not JSON');
    }
    if (parsed !== undefined && canonical(parsed) !== body.toString('utf8')) problems.push('body is not compact sorted JSON');
  }
  return problems;
}

// ---- the service ---------------------------------------------------------------------------

function newAccount(fields = {}) {
  const id = nextAccount++;
  return {
    root: `acct-${process.pid}-${id}/`,
    quota: fields.quota !== undefined ? fields.quota : 1 << 30,
    state: fields.state !== undefined ? fields.state : 'active',
    expires_at: fields.expires_at,
    purge_at: fields.purge_at,
    manage_url: fields.manage_url,
    id,
  };
}

function sendJson(res, status, value, headers = {}) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function serviceError(res, status, code, message) {
  sendJson(res, status, { error: { code, message } });
}

function applyRule(req, res, path, rawQuery) {
  for (const rule of script.rules) {
    if (rule.method && rule.method !== req.method) continue;
    if (rule.path && !new RegExp(rule.path).test(path)) continue;
    if (rule.query && !new RegExp(rule.query).test(rawQuery)) continue;
    if (rule.token && req.headers.authorization !== 'Bearer ' + rule.token) continue;
    if (rule.times !== undefined) {
      if (rule.times <= 0) continue;
      rule.times -= 1;
    }
    let body = '';
    if (rule.body !== undefined) body = rule.body;
    else if (rule.json !== undefined) body = JSON.stringify(rule.json);
    else if (rule.error !== undefined) body = JSON.stringify({ error: rule.error });
    res.writeHead(rule.status || 200, { 'Content-Length': Buffer.byteLength(body), ...(rule.headers || {}) });
    res.end(body);
    return true;
  }
  return false;
}

function isIsoTime(ms) {
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

const knob = (name, fallback) => (script.knobs && script.knobs[name] !== undefined ? script.knobs[name] : fallback);

let endlessPages = 0;

async function serveList(res, account, query) {
  const delay = knob('list_delay_ms', 0);
  if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
  if (knob('endless_list', false)) {
    endlessPages += 1;
    return sendJson(res, 200, { objects: [], next: 'endless-' + endlessPages });
  }
  const prefix = query.get('prefix');
  const after = query.get('after');
  const all = await listAccount(account, prefix);
  const rest = after === null ? all : all.filter((o) => Buffer.compare(Buffer.from(o.key), Buffer.from(after)) > 0);
  const page = rest.slice(0, knob('page_size', 1000));
  const objects = page.map((o, i) => ({
    key: o.key,
    size: o.size,
    // Both time forms the client must read, alternating.
    modified: i % 2 === 0 ? o.modified : Math.floor(Date.parse(o.modified) / 1000),
  }));
  const reply = { objects };
  if (rest.length > page.length) reply.next = page[page.length - 1].key;
  sendJson(res, 200, reply);
}

async function serveStat(res, account, query) {
  const key = query.get('key');
  const head = await s3Request('HEAD', await presign('HEAD', account.root + key));
  if (head.status === 404) return serviceError(res, 404, 'not_found', 'no such object');
  if (head.status !== 200) return serviceError(res, 502, 'store_failed', 'store answered ' + head.status);
  sendJson(res, 200, {
    size: Number(head.headers['content-length']),
    modified: Math.floor(Date.parse(head.headers['last-modified']) / 1000),
  });
}

async function serveDelete(res, account, body) {
  const keys = body.keys;
  if (!Array.isArray(keys) || Object.keys(body).length !== 1) return serviceError(res, 400, 'bad_request', 'keys');
  for (const key of keys) {
    if (typeof key !== 'string') return serviceError(res, 400, 'invalid_key', 'key is not a text');
    const gone = await s3Request('DELETE', await presign('DELETE', account.root + key));
    if (gone.status >= 300 && gone.status !== 404) return serviceError(res, 502, 'store_failed', 'store answered ' + gone.status);
  }
  sendJson(res, 200, { deleted: keys.length });
}

async function serveSign(res, account, body) {
  const items = body.items;
  if (!Array.isArray(items) || Object.keys(body).length !== 1) return serviceError(res, 400, 'bad_request', 'items');
  if (items.length === 0 || items.length > 100) return serviceError(res, 400, 'bad_request', 'items: 1 to 100');
  const out = [];
  for (const item of items) {
    const names = Object.keys(item).sort().join(',');
    const get = item.op === 'get' && names === 'key,op';
    const put =
      item.op === 'put' &&
      names === 'key,md5,op,size' &&
      Number.isInteger(item.size) &&
      item.size >= 0 &&
      /^[A-Za-z0-9+/]{22}==$/.test(item.md5);
    if ((!get && !put) || typeof item.key !== 'string') return serviceError(res, 400, 'bad_request', 'item ' + names);
    const expired = knob('expire_signatures', 0) > 0;
    if (expired) script.knobs.expire_signatures -= 1;
    const expiresIn = knob('sign_expires_in', 900);
    const method = put ? 'PUT' : 'GET';
    const url = await presign(method, account.root + item.key, {}, { expired, expiresIn });
    const headers = put
      ? { 'Content-MD5': item.md5, 'x-amz-meta-size': item.size, 'x-drel-not-sent': true }
      : {};
    const expiresAt = knob('expires_at', Math.floor(Date.now() / 1000) + expiresIn);
    out.push({
      url,
      method: knob('lower_method', false) ? method.toLowerCase() : method,
      headers,
      expires_at: knob('expires_text', false) ? isIsoTime(expiresAt * 1000) : expiresAt,
    });
  }
  sendJson(res, 200, { items: out });
}

async function serveUsage(res, account) {
  const all = await listAccount(account, '');
  const used = all.reduce((sum, o) => sum + o.size, 0);
  const reply = { used, quota: account.quota, state: account.state };
  if (account.expires_at !== undefined) reply.expires_at = account.expires_at;
  if (account.purge_at !== undefined) reply.purge_at = account.purge_at;
  if (account.manage_url !== undefined) reply.manage_url = account.manage_url;
  sendJson(res, 200, reply);
}

function serveLevel(res, account, body) {
  const ok = (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff;
  if (!ok(body.read_level) || !ok(body.write_level) || Object.keys(body).length !== 2) {
    return serviceError(res, 400, 'bad_request', 'levels');
  }
  account.read_level = body.read_level;
  account.write_level = body.write_level;
  sendJson(res, 200, {});
}

async function serveApi(req, res, path, rawQuery, body) {
  const entry = { method: req.method, path, query: rawQuery };
  requests.push(entry);
  const problems = problemsOf(req, path, rawQuery, body);
  if (problems.length) {
    violations.push({ method: req.method, path, problems });
    return serviceError(res, 400, 'bad_request', 'fake service refused the request: ' + problems.join('; '));
  }
  let json = {};
  if (req.method === 'POST') json = JSON.parse(body.toString('utf8'));
  if (path === '/v1/sync/sign') entry.items = Array.isArray(json.items) ? json.items.length : 0;
  if (applyRule(req, res, path, rawQuery)) return;
  const token = (req.headers.authorization || '').slice('Bearer '.length);
  const account = accounts.get(token);
  if (!account) return serviceError(res, 401, 'unauthorized', 'unknown token');
  const query = new URLSearchParams(rawQuery);
  switch (path) {
    case '/v1/sync/list': return serveList(res, account, query);
    case '/v1/sync/stat': return serveStat(res, account, query);
    case '/v1/sync/delete': return serveDelete(res, account, json);
    case '/v1/sync/sign': return serveSign(res, account, json);
    case '/v1/sync/usage': return serveUsage(res, account);
    case '/v1/sync/level': return serveLevel(res, account, json);
  }
  return undefined;
}

function serveStorageStandIn(req, res, path, body) {
  const headers = {};
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers[req.rawHeaders[i]] = req.rawHeaders[i + 1];
  requests.push({ method: req.method, path, headers, body_length: body.length });
  const status = Number(path.slice('/__drel/storage/'.length)) || 500;
  const text = status >= 200 && status < 300 ? 'stored' : '';
  res.writeHead(status, { 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function serveControl(req, res, path, body) {
  const json = body.length ? JSON.parse(body.toString('utf8')) : {};
  if (path === '/__drel/account') {
    const account = newAccount(json);
    accounts.set(json.token, account);
    return sendJson(res, 200, { account: account.id });
  }
  if (path === '/__drel/script') {
    script = { rules: json.rules || [], knobs: json.knobs || {} };
    return sendJson(res, 200, {});
  }
  if (path === '/__drel/log') {
    const account = json.token ? accounts.get(json.token) : undefined;
    return sendJson(res, 200, { requests, violations, levels: account ? [account.read_level, account.write_level] : null });
  }
  if (path === '/__drel/reset') {
    requests = [];
    violations = [];
    script = { rules: [], knobs: {} };
    oauth.reset();
    return sendJson(res, 200, {});
  }
  if (oauth.control(path, json, res) !== false) return undefined;
  return sendJson(res, 404, {});
}

// Tokens the authorization server issues reach the space of their account, one per account id.
const spaces = new Map();
const oauth = require('./vendor_oauth')({
  registerToken: (token, accountId) => {
    if (!spaces.has(accountId)) spaces.set(accountId, newAccount());
    accounts.set(token, spaces.get(accountId));
  },
  forgetToken: (token) => accounts.delete(token),
  knownToken: (token) => accounts.has(token),
  applyRule,
  violate: (entry) => violations.push(entry),
  sendJson,
  serviceError,
  formEncode,
  formDecode,
});

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks);
    const qpos = req.url.indexOf('?');
    const path = qpos < 0 ? req.url : req.url.slice(0, qpos);
    const rawQuery = qpos < 0 ? '' : req.url.slice(qpos + 1);
    try {
      if (path.startsWith('/__drel/storage/')) serveStorageStandIn(req, res, path, body);
      else if (path.startsWith('/__drel/')) serveControl(req, res, path, body);
      else if (!oauth.serve(req, res, path, rawQuery, body)) await serveApi(req, res, path, rawQuery, body);
    } catch (e) {
      process.stderr.write('vendor service failed: ' + (e && e.stack ? e.stack : e) + '\n');
      if (!res.headersSent) serviceError(res, 500, 'internal', 'fake service failed');
    }
  });
});
server.keepAliveTimeout = 30000;
server.listen(Number(port), '127.0.0.1');
const stop = () => {
  server.close();
  setTimeout(() => process.exit(0), 200).unref();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
