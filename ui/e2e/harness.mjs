// Starting the real program with its loopback UI server, and Debian's chromium, for the page's
// end-to-end checks and the page benchmarks. It imports no package, so that the benchmarks can
// load it from the source tree while they take playwright-core from the page's build copy.
import { spawn } from "node:child_process";
import { join } from "node:path";

export const chromiumPath = process.env.HALVO_CHROMIUM || "/usr/bin/chromium";

// The one line the program prints when its UI server listens: the page's address with the token.
const addressLine = /^(http:\/\/127\.0\.0\.1:\d+\/\?t=[A-Za-z0-9_-]+)$/m;

// Starts `program --halvo-serve` over `dataDir`, inside the network namespace `netns` when one is
// given, with HOME and the config folder under `home` so that nothing of the user's is read.
// `env` adds variables; `stderr` is "inherit" or "ignore". Returns the child, `url` (the printed
// address; rejected when the program ends first or prints none within 20 s) and `exited` (its
// exit code).
export function startServe(program, { dataDir, home, netns, env = {}, stderr = "inherit" }) {
  const childEnv = { ...process.env, HALVO_DATA_DIR: dataDir, NO_COLOR: "1", HOME: home,
    XDG_CONFIG_HOME: join(home, "config"), ...env };
  const [cmd, args] = netns ? ["ip", ["netns", "exec", netns, program, "--halvo-serve"]] : [program, ["--halvo-serve"]];
  const child = spawn(cmd, args, { env: childEnv, stdio: ["ignore", "pipe", stderr] });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const url = new Promise((resolve, reject) => {
    let buffered = "";
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      const match = buffered.match(addressLine);
      if (match) {
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error("program exited early with " + code)));
    setTimeout(() => reject(new Error("no address printed")), 20000);
  });
  return { child, url, exited };
}

// Headless chromium as every check and benchmark runs it; `executablePath` may be a wrapper
// that enters a namespace first.
export function launchChromium(chromium, executablePath = chromiumPath) {
  return chromium.launch({ executablePath, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
}
