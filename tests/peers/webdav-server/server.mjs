// webdav-server (npm) over a folder on disk, on 127.0.0.1 and a free port,
// with Basic authentication, the folder served below /dav. Prints
// "Serving WebDAV on 127.0.0.1 port N" once it listens.
// Usage: node server.mjs ROOT USER PASSWORD
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const webdav = require("webdav-server").v2;

const [root, user, password] = process.argv.slice(2);
const users = new webdav.SimpleUserManager();
const account = users.addUser(user, password, false);
const privileges = new webdav.SimplePathPrivilegeManager();
privileges.setRights(account, "/", ["all"]);

const server = new webdav.WebDAVServer({
    hostname: "127.0.0.1",
    port: 0,
    httpAuthentication: new webdav.HTTPBasicAuthentication(users, "velmora"),
    privilegeManager: privileges,
    requireAuthentification: true,
});
server.setFileSystem("/dav", new webdav.PhysicalFileSystem(root), (ok) => {
    if (!ok) {
        console.error("cannot mount", root);
        process.exit(1);
    }
    server.start((http) => {
        console.log(`Serving WebDAV on 127.0.0.1 port ${http.address().port}`);
    });
});
process.on("SIGTERM", () => server.stop(() => process.exit(0)));
