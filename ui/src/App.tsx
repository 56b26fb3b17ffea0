// The interface shell until the screens exist: the boot splash with the program's version.
import { useEffect, useState } from "react";
import { invoke } from "./ipc";

type VersionInfo = { app_version: string; debug_build: boolean; protocol_version: string };

export function App() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    invoke<VersionInfo>("get_version_info")
      .then((info) => {
        document.documentElement.setAttribute("data-app-version", info.app_version);
        setVersion(info.app_version);
      })
      .catch(() => setVersion(null));
  }, []);

  return (
    <div className="boot-splash" id="boot-splash" aria-hidden="true">
      <div className="boot-splash__logo">
        <span className="boot-splash__mark">H</span>
        <span>halvo.app</span>
      </div>
      <div className="boot-splash__bar" />
      <div className="boot-splash__tagline">Private P2P Messenger</div>
      <div className="boot-splash__tagline" id="boot-version">
        {version ? "v" + version : ""}
      </div>
    </div>
  );
}
