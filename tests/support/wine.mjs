// A throwaway Wine prefix on a test desktop (tests/support/desktop.mjs), for
// driving the Windows build from outside. Everything started in the prefix
// ends with stop(), which also removes the prefix.
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { basename, join } from 'node:path';
import { Proc } from './desktop.mjs';

// Windows path of a file of this machine: Wine maps drive Z: to /.
export const windowsPath = (unixPath) => `Z:${unixPath.replaceAll('/', '\\')}`;

export class WinePrefix {
  constructor(desktop) {
    this.desktop = desktop;
    this.root = mkdtempSync(join(tmpdir(), 'nolva-wine-'));
    this.prefix = join(this.root, 'prefix');
    this.env = {
      WINEPREFIX: this.prefix,
      WINEDEBUG: '-all',
      // No Mono or Gecko: their installers would ask on the first start. No
      // winebrowser: nothing opened in the prefix may reach this machine's
      // browser.
      WINEDLLOVERRIDES: 'mscoree,mshtml=;winebrowser.exe=d',
      USER: userInfo().username,
    };
  }

  get driveC() { return join(this.prefix, 'drive_c'); }

  // %LOCALAPPDATA% of the prefix's user, as a folder of this machine and as
  // Windows names it.
  get localAppData() { return join(this.driveC, 'users', this.env.USER, 'AppData', 'Local'); }
  get localAppDataWindows() { return `C:\\users\\${this.env.USER}\\AppData\\Local`; }

  // Starts a Windows program (a Windows path, or one of this machine).
  run(program, args = [], opts = {}) {
    return this.desktop.run('wine', [program, ...args], { cwd: this.root, ...opts, env: { ...this.env, ...opts.env } });
  }

  // Runs a short Windows command to its end; resolves to its result.
  async exec(program, args = [], { timeout = 120000, env } = {}) {
    const p = this.run(program, args, { env });
    try {
      return await p.waitExit(timeout);
    } finally {
      await p.stop();
    }
  }

  async init() {
    // One server for the whole prefix's life: the programs of a test start
    // one after another.
    const server = new Proc('wineserver', ['-p'], { env: { ...this.desktop.env, ...this.env }, cwd: this.root });
    await server.waitExit(60000).finally(() => server.stop());
    const p = new Proc('wineboot', ['-i'], { env: { ...this.desktop.env, ...this.env }, cwd: this.root });
    try {
      const r = await p.waitExit(180000);
      if (r.code !== 0) throw new Error(`wineboot exited ${r.code}: ${r.stderr.slice(-2000)}`);
    } finally {
      await p.stop();
    }
    return this;
  }

  // A folder under C:\ holding copies of `files`; returns its two names.
  install(folderName, files) {
    const unix = join(this.driveC, folderName);
    mkdirSync(unix, { recursive: true });
    for (const f of files) copyFileSync(f, join(unix, basename(f)));
    return { unix, windows: `C:\\${folderName.replaceAll('/', '\\')}` };
  }

  // Imports registry entries: { 'HKEY_...\\Key': { name: value, '@': default } }.
  async setRegistry(keys) {
    const quote = (s) => `"${s.replaceAll('\\', '\\\\').replaceAll('"', '\\"')}"`;
    let text = 'Windows Registry Editor Version 5.00\r\n\r\n';
    for (const [key, values] of Object.entries(keys)) {
      text += `[${key}]\r\n`;
      for (const [name, value] of Object.entries(values)) text += `${name === '@' ? '@' : quote(name)}=${quote(value)}\r\n`;
      text += '\r\n';
    }
    const file = join(this.root, 'import.reg');
    writeFileSync(file, text);
    const r = await this.exec('regedit', ['/S', windowsPath(file)]);
    if (r.code !== 0) throw new Error(`regedit exited ${r.code}: ${r.stderr.slice(-2000)}`);
  }

  async stop() {
    const k = new Proc('wineserver', ['-k'], { env: { ...this.desktop.env, ...this.env }, cwd: this.root });
    await k.waitExit(60000).catch(() => {});
    await k.stop();
    rmSync(this.root, { recursive: true, force: true });
  }
}

export async function startWine(desktop) {
  const wine = new WinePrefix(desktop);
  try {
    return await wine.init();
  } catch (e) {
    await wine.stop();
    throw e;
  }
}
