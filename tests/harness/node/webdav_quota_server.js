// npm webdav-server with Basic auth and a per-user quota: the one test server that reports
// quota-used-bytes / quota-available-bytes and answers 507 when full.
// Usage: node webdav_quota_server.js PORT USER PASSWORD LIMIT_BYTES
'use strict';
const webdav = require('webdav-server').v2;

const [port, user, password, limit] = process.argv.slice(2);
const users = new webdav.SimpleUserManager();
const account = users.addUser(user, password, false);
const privileges = new webdav.SimplePathPrivilegeManager();
privileges.setRights(account, '/', ['all']);

const server = new webdav.WebDAVServer({
  port: Number(port),
  hostname: '127.0.0.1',
  httpAuthentication: new webdav.HTTPBasicAuthentication(users, 'drel'),
  privilegeManager: privileges,
  storageManager: new webdav.PerUserStorageManager(Number(limit)),
});
server.start(() => {});
const stop = () => server.stop(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
