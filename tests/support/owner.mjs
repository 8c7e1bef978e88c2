// Which program a request to the stand-in came from. The client's socket is
// found by its port in the kernel's TCP tables, the web engine's network
// process holding it by its open files, and the program is that process's
// parent. Call it while the request's connection is still open (from the
// stand-in's onReport).
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

function socketInode(clientPort, serverPort) {
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      const port = (address) => Number.parseInt(address?.split(':').at(-1) ?? '', 16);
      if (f.length > 9 && port(f[1]) === clientPort && port(f[2]) === serverPort && f[9] !== '0') return f[9];
    }
  }
  return null;
}

// The pid of the program whose web engine has the connection from
// `clientPort`; null if none is found.
export function programOf(clientPort, serverPort = 443) {
  const inode = socketInode(clientPort, serverPort);
  if (!inode) return null;
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      if (!comm.startsWith('WebKitNetwork')) continue;
      const fds = readdirSync(`/proc/${pid}/fd`);
      if (fds.some((fd) => { try { return readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`; } catch { return false; } })) {
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      }
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

// onReport for the stand-in: each report gets `program`, the pid of the
// program that sent it.
export function tagProgram(report) {
  report.program = programOf(report.clientPort);
}
