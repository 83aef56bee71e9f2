// s3rver behind a front that checks every request's presigned SigV4 signature with AWS's own
// signer (s3rver itself accepts wrong signatures), so a signing bug fails the tests.
// Usage: node --openssl-legacy-provider s3_verifying_server.js PORT DATA_DIR BUCKET
// Keys come from DREL_S3_ACCESS_KEY_ID and DREL_S3_SECRET_ACCESS_KEY.
'use strict';
const crypto = require('crypto');
const http = require('http');
const S3rver = require('s3rver');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');

const [port, dataDir, bucket] = process.argv.slice(2);
const accessKeyId = process.env.DREL_S3_ACCESS_KEY_ID;
const secretAccessKey = process.env.DREL_S3_SECRET_ACCESS_KEY;
const passHeaderAuth = process.env.DREL_S3_PASS_HEADER_AUTH === '1';

function reply(res, status, code, message) {
  res.writeHead(status, { 'Content-Type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${message}</Message></Error>`);
}

function parseQuery(raw) {
  const query = {};
  for (const part of raw.split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    const k = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
    const v = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1));
    query[k] = v;
  }
  return query;
}

function unsignedPath(url) {
  const qpos = url.indexOf('?');
  if (qpos < 0) return url;
  const kept = url
    .slice(qpos + 1)
    .split('&')
    .filter((p) => p && !/^X-Amz-/i.test(p));
  return url.slice(0, qpos) + (kept.length ? '?' + kept.join('&') : '');
}

async function verify(req) {
  const qpos = req.url.indexOf('?');
  const path = qpos < 0 ? req.url : req.url.slice(0, qpos);
  const query = parseQuery(qpos < 0 ? '' : req.url.slice(qpos + 1));
  const given = query['X-Amz-Signature'];
  if (!given) return 'missing X-Amz-Signature';
  if (query['X-Amz-SignedHeaders'] !== 'host') return 'signed headers must be host';
  const cred = (query['X-Amz-Credential'] || '').split('/');
  if (cred.length !== 5 || cred[0] !== accessKeyId || cred[3] !== 's3' || cred[4] !== 'aws4_request') return 'bad credential';
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(query['X-Amz-Date'] || '');
  if (!m) return 'bad X-Amz-Date';
  const signingDate = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
  const expiresIn = Number(query['X-Amz-Expires']);
  if (!Number.isInteger(expiresIn) || expiresIn <= 0) return 'bad X-Amz-Expires';
  if (Date.now() > signingDate.getTime() + expiresIn * 1000) return 'expired';
  delete query['X-Amz-Signature'];
  const signer = new SignatureV4({
    credentials: { accessKeyId, secretAccessKey },
    region: cred[2],
    service: 's3',
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const signed = await signer.presign(
    {
      method: req.method,
      protocol: 'http:',
      hostname: req.headers.host,
      path,
      query,
      headers: { host: req.headers.host, 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' },
    },
    {
      signingDate,
      expiresIn,
      unsignableHeaders: new Set(['x-amz-content-sha256']),
      unhoistableHeaders: new Set(['x-amz-content-sha256']),
    },
  );
  return signed.query['X-Amz-Signature'] === given ? null : 'signature mismatch';
}

async function main() {
  const s3 = new S3rver({
    port: 0,
    address: '127.0.0.1',
    silent: true,
    directory: dataDir,
    serviceEndpoint: 'localhost',
    allowMismatchedSignatures: true,
    configureBuckets: [{ name: bucket }],
  });
  const { port: innerPort } = await s3.run();
  // A fresh connection per request: a kept one that s3rver closes after its idle timeout, just
  // as the front reuses it, fails the request with a reset (a 502 to the client) by chance.
  const agent = new http.Agent({ keepAlive: false });
  const front = http.createServer(async (req, res) => {
    let problem;
    try {
      // Header-signed requests (other clients, in benchmarks only) go to s3rver, which checks
      // their key id itself; our client always presigns, and those requests are verified here.
      const headerSigned = passHeaderAuth && req.headers.authorization && !req.url.includes('X-Amz-Signature=');
      problem = headerSigned ? null : await verify(req);
    } catch (e) {
      problem = 'verifier failed: ' + e;
    }
    if (problem) {
      process.stderr.write(`refused ${req.method} ${req.url.split('?')[0]}: ${problem}\n`);
      req.resume();
      reply(res, 403, 'SignatureDoesNotMatch', problem);
      return;
    }
    // A presigned request carries no other credentials (S3 refuses two auth mechanisms), and
    // no header of the vendor service's API may leak to the store.
    const foreign = req.url.includes('X-Amz-Signature=')
      ? Object.keys(req.headers).filter((h) => h === 'authorization' || h.startsWith('x-drel-'))
      : [];
    if (foreign.length) {
      process.stderr.write(`refused ${req.method} ${req.url.split('?')[0]}: headers ${foreign.join(',')}\n`);
      req.resume();
      reply(res, 400, 'InvalidArgument', 'unexpected headers ' + foreign.join(','));
      return;
    }
    // s3rver knows only its own built-in account, so the checked request goes on unsigned.
    const inner = http.request(
      {
        host: '127.0.0.1',
        port: innerPort,
        method: req.method,
        path: req.headers.authorization ? req.url : unsignedPath(req.url),
        headers: req.headers,
        agent,
      },
      (innerRes) => {
        res.writeHead(innerRes.statusCode, innerRes.headers);
        innerRes.pipe(res);
      },
    );
    inner.on('error', (e) => {
      if (!res.headersSent) reply(res, 502, 'BadGateway', String(e));
    });
    const md5 = req.headers['content-md5'];
    if (!md5) {
      req.pipe(inner);
      return;
    }
    // s3rver ignores Content-MD5; S3 refuses a body that does not match it.
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (crypto.createHash('md5').update(body).digest('base64') !== md5) {
        inner.destroy();
        reply(res, 400, 'BadDigest', 'The Content-MD5 you specified did not match what we received.');
        return;
      }
      inner.end(body);
    });
  });
  front.keepAliveTimeout = 30000;
  front.listen(Number(port), '127.0.0.1');
  const stop = () => {
    front.close();
    s3.close().finally(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  process.stderr.write(String(e) + '\n');
  process.exit(1);
});
