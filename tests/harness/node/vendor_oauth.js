// The OAuth 2.0 authorization server of the vendor service's test double: server metadata, the
// authorize page, the token endpoint (authorization code with PKCE, device code), the device
// authorization endpoint, the account an access token belongs to, and token revocation.
// Every request is checked as the client must send it; what a check refuses is recorded as a
// violation, and every request is recorded with its arrival time so tests can measure the
// client's polling intervals from the server's side.
//
// Control (POST, JSON bodies; see vendor_service.js for the others):
//   /__drel/oauth          merges settings: "user" {"id","email"} (who signs in next),
//                          "authorize" ("approve" | "deny" | "wrong_state"), "device"
//                          (state of new device codes: "approved" | "pending" | "denied"),
//                          "interval" (seconds; null leaves it out of the reply), "expires_in"
//   /__drel/oauth/device   {"user_code", "state"} changes a device code's state
//   /__drel/oauth/log      {"requests": [{"method","path","grant"?,"token"?,"at"}], "revoked":
//                          [...], "issued": {"access_tokens","refresh_tokens","codes",
//                          "device_codes","user_codes","states","challenges","verifiers"}}
'use strict';
const crypto = require('crypto');

const CLIENT_ID = 'drelinput';
const AUTHORIZE_QUERY = [
  'response_type', 'client_id', 'redirect_uri', 'code_challenge', 'code_challenge_method', 'state', 'scope',
  'device_name', 'platform', 'client_version', 'format_level',
];
const DEVICE_FORM = ['client_id', 'scope', 'device_name', 'platform', 'client_version', 'format_level'];
const CODE_FORM = ['grant_type', 'code', 'redirect_uri', 'client_id', 'code_verifier'];
const DEVICE_GRANT = 'urn:ietf:params:oauth:grant-type:device_code';
const DEVICE_POLL_FORM = ['grant_type', 'device_code', 'client_id'];

function defaults() {
  return {
    user: { id: 'acct-42', email: 'me@example.com' },
    authorize: 'approve',
    device: 'approved',
    interval: 1,
    expires_in: 600,
  };
}

function emptyIssued() {
  return {
    access_tokens: [], refresh_tokens: [], codes: [], device_codes: [], user_codes: [], states: [],
    challenges: [], verifiers: [],
  };
}

const random = (prefix) => prefix + crypto.randomBytes(12).toString('hex');
const base64url = (buffer) => buffer.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

module.exports = function makeOAuth(shared) {
  const { registerToken, forgetToken, knownToken, applyRule, violate, sendJson, serviceError, formEncode, formDecode } =
    shared;
  let settings = defaults();
  let requests = [];
  let revoked = [];
  const issued = emptyIssued();
  const codes = new Map(); // code -> {challenge, redirect_uri, user, used}
  const devices = new Map(); // device_code -> {user_code, state, user, used}
  const users = new Map(); // access token -> user

  // Pairs of an x-www-form-urlencoded text in order; problems when it is not form-encoded
  // exactly as the client must write it or its names are not `names` in this order.
  function readForm(text, names, where, problems) {
    const pairs = text === '' ? [] : text.split('&');
    const out = {};
    const seen = [];
    for (const pair of pairs) {
      const eq = pair.indexOf('=');
      const name = formDecode(eq < 0 ? pair : pair.slice(0, eq));
      const value = eq < 0 ? '' : formDecode(pair.slice(eq + 1));
      if (eq < 0 || formEncode(name) + '=' + formEncode(value) !== pair) problems.push(where + ' not form-encoded: ' + pair);
      seen.push(name);
      out[name] = value;
    }
    if (seen.join('&') !== names.join('&')) problems.push(where + ' names ' + seen.join('&') + ', want ' + names.join('&'));
    return out;
  }

  function checkClientHeaders(req, problems) {
    if (req.headers['x-drel-client'] !== 'windows/0.136.0') problems.push('x-drel-client: ' + req.headers['x-drel-client']);
    if (req.headers['x-drel-format-level'] !== '2') problems.push('x-drel-format-level: ' + req.headers['x-drel-format-level']);
  }

  function checkFormPost(req, problems) {
    checkClientHeaders(req, problems);
    if (req.headers['content-type'] !== 'application/x-www-form-urlencoded') {
      problems.push('content-type: ' + req.headers['content-type']);
    }
    if (req.headers.accept !== 'application/json') problems.push('accept: ' + req.headers.accept);
  }

  function refuse(res, req, path, problems) {
    violate({ method: req.method, path, problems });
    sendJson(res, 400, { error: 'invalid_request', error_description: 'fake service refused: ' + problems.join('; ') });
  }

  function base(req) {
    return 'http://' + req.headers.host;
  }

  function issueToken(res, user) {
    const token = random('at-');
    const refresh = random('rt-');
    issued.access_tokens.push(token);
    issued.refresh_tokens.push(refresh);
    users.set(token, user);
    registerToken(token, user.id);
    sendJson(res, 200, {
      access_token: token,
      token_type: 'Bearer',
      expires_in: 3600,
      refresh_token: refresh,
      account_id: user.id,
    });
  }

  function serveMetadata(req, res, path) {
    const problems = [];
    checkClientHeaders(req, problems);
    if (req.method !== 'GET') problems.push('metadata wants GET');
    if (problems.length) return refuse(res, req, path, problems);
    if (applyRule(req, res, path, '')) return undefined;
    return sendJson(res, 200, {
      issuer: base(req),
      authorization_endpoint: base(req) + '/oauth/authorize',
      token_endpoint: base(req) + '/oauth/token',
      device_authorization_endpoint: base(req) + '/oauth/device',
      code_challenge_methods_supported: ['S256'],
    });
  }

  // The page a browser (or the vendor's app) opens: sends it straight back to the redirect URI.
  function serveAuthorize(req, res, path, rawQuery) {
    const problems = [];
    const q = readForm(rawQuery, AUTHORIZE_QUERY, 'authorize query', problems);
    const fixed = {
      response_type: 'code', client_id: CLIENT_ID, code_challenge_method: 'S256', scope: 'sync', platform: 'windows',
      client_version: '0.136.0', format_level: '2',
    };
    for (const [name, want] of Object.entries(fixed)) if (q[name] !== want) problems.push(`${name}: ${q[name]}`);
    if (!/^[A-Za-z0-9_-]{43}$/.test(q.code_challenge || '')) problems.push('code_challenge is not S256 base64url');
    if (!/^[A-Za-z0-9_-]{43}$/.test(q.state || '')) problems.push('state is not 32 random bytes');
    if (!q.device_name) problems.push('no device_name');
    if (!q.redirect_uri) problems.push('no redirect_uri');
    if (problems.length) return refuse(res, req, path, problems);
    issued.states.push(q.state);
    issued.challenges.push(q.code_challenge);
    let params;
    if (settings.authorize === 'deny') {
      params = 'error=access_denied&state=' + formEncode(q.state);
    } else {
      const code = random('code-');
      issued.codes.push(code);
      codes.set(code, { challenge: q.code_challenge, redirect_uri: q.redirect_uri, user: settings.user, used: false });
      const state = settings.authorize === 'wrong_state' ? 'not-' + q.state : q.state;
      params = 'code=' + formEncode(code) + '&state=' + formEncode(state);
    }
    const location = q.redirect_uri + (q.redirect_uri.includes('?') ? '&' : '?') + params;
    res.writeHead(302, { Location: location, 'Content-Length': 0, 'Cache-Control': 'no-store' });
    return res.end();
  }

  function serveDeviceAuthorization(req, res, path, body) {
    const problems = [];
    checkFormPost(req, problems);
    const form = readForm(body.toString('utf8'), DEVICE_FORM, 'device form', problems);
    if (form.client_id !== CLIENT_ID || form.scope !== 'sync' || form.platform !== 'windows') problems.push('device form values');
    if (!form.device_name) problems.push('no device_name');
    if (problems.length) return refuse(res, req, path, problems);
    if (applyRule(req, res, path, '')) return undefined;
    const deviceCode = random('dc-');
    const userCode = crypto.randomBytes(4).toString('hex').toUpperCase();
    issued.device_codes.push(deviceCode);
    issued.user_codes.push(userCode);
    devices.set(deviceCode, { user_code: userCode, state: settings.device, user: settings.user, used: false });
    const reply = {
      device_code: deviceCode,
      user_code: userCode,
      verification_uri: base(req) + '/device',
      expires_in: settings.expires_in,
    };
    if (settings.interval !== null) reply.interval = settings.interval;
    return sendJson(res, 200, reply);
  }

  function serveToken(req, res, path, body, entry) {
    const problems = [];
    checkFormPost(req, problems);
    const text = body.toString('utf8');
    const grant = formDecode((/^grant_type=([^&]*)/.exec(text) || [])[1] || '');
    entry.grant = grant;
    if (grant !== 'authorization_code' && grant !== DEVICE_GRANT) problems.push('grant_type ' + grant);
    const form = readForm(text, grant === DEVICE_GRANT ? DEVICE_POLL_FORM : CODE_FORM, 'token form', problems);
    if (form.client_id !== CLIENT_ID) problems.push('client_id ' + form.client_id);
    if (problems.length) return refuse(res, req, path, problems);
    if (applyRule(req, res, path, '')) return undefined;
    if (grant === 'authorization_code') {
      issued.verifiers.push(form.code_verifier);
      const granted = codes.get(form.code);
      if (!granted || granted.used) return sendJson(res, 400, { error: 'invalid_grant', error_description: 'unknown code' });
      granted.used = true;
      if (granted.redirect_uri !== form.redirect_uri) {
        violate({ method: req.method, path, problems: ['redirect_uri differs from the authorize request'] });
        return sendJson(res, 400, { error: 'invalid_grant', error_description: 'redirect_uri' });
      }
      const challenge = base64url(crypto.createHash('sha256').update(form.code_verifier, 'ascii').digest());
      if (challenge !== granted.challenge) {
        violate({ method: req.method, path, problems: ['code_verifier does not match the challenge'] });
        return sendJson(res, 400, { error: 'invalid_grant', error_description: 'PKCE verification failed' });
      }
      return issueToken(res, granted.user);
    }
    const device = devices.get(form.device_code);
    if (!device || device.used) return sendJson(res, 400, { error: 'invalid_grant' });
    if (device.state === 'pending') return sendJson(res, 400, { error: 'authorization_pending' });
    if (device.state === 'denied') return sendJson(res, 400, { error: 'access_denied' });
    device.used = true;
    return issueToken(res, device.user);
  }

  function bearer(req) {
    const header = req.headers.authorization || '';
    return header.startsWith('Bearer ') ? header.slice('Bearer '.length) : '';
  }

  function serveAccount(req, res, path) {
    const problems = [];
    checkClientHeaders(req, problems);
    if (req.method !== 'GET') problems.push('account wants GET');
    if (req.headers.accept !== 'application/json') problems.push('accept: ' + req.headers.accept);
    if (problems.length) return refuse(res, req, path, problems);
    if (applyRule(req, res, path, '')) return undefined;
    const user = users.get(bearer(req));
    if (!user) return serviceError(res, 401, 'unauthorized', 'unknown token');
    return sendJson(res, 200, { user: { id: user.id, email: user.email } });
  }

  function serveRevoke(req, res, path, body, entry) {
    const problems = [];
    checkClientHeaders(req, problems);
    if (body.length) problems.push('a revocation with a body');
    const token = bearer(req);
    entry.token = token;
    if (!token) problems.push('no bearer token');
    if (problems.length) return refuse(res, req, path, problems);
    if (applyRule(req, res, path, '')) return undefined;
    if (!users.has(token) && !knownToken(token)) return serviceError(res, 401, 'unauthorized', 'unknown token');
    users.delete(token);
    forgetToken(token);
    revoked.push(token);
    res.writeHead(204);
    return res.end();
  }

  // Answers the request when it belongs to the authorization server; false otherwise.
  function serve(req, res, path, rawQuery, body) {
    const routes = {
      'GET /.well-known/oauth-authorization-server': () => serveMetadata(req, res, path),
      'GET /oauth/authorize': () => serveAuthorize(req, res, path, rawQuery),
      'POST /oauth/device': () => serveDeviceAuthorization(req, res, path, body),
      'POST /oauth/token': (entry) => serveToken(req, res, path, body, entry),
      'GET /v1/account/me': () => serveAccount(req, res, path),
      'DELETE /v1/oauth/token': (entry) => serveRevoke(req, res, path, body, entry),
    };
    const route = routes[req.method + ' ' + path];
    if (!route) return false;
    const entry = { method: req.method, path, at: Date.now() };
    requests.push(entry);
    route(entry);
    return true;
  }

  function control(path, json, res) {
    if (path === '/__drel/oauth') {
      settings = { ...settings, ...json };
      return sendJson(res, 200, settings);
    }
    if (path === '/__drel/oauth/device') {
      for (const device of devices.values()) if (device.user_code === json.user_code) device.state = json.state;
      return sendJson(res, 200, {});
    }
    if (path === '/__drel/oauth/log') return sendJson(res, 200, { requests, revoked, issued });
    return false;
  }

  function reset() {
    settings = defaults();
    requests = [];
    revoked = [];
  }

  return { serve, control, reset };
};
