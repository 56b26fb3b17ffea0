// The network view's manual connection: the node dials a full peer address typed (or pasted) by
// the user, such as another device's address on a network without helper nodes.
import { useEffect, useId, useRef, useState } from "react";
import { api } from "../../api/commands";
import { pageErrorText } from "../../api/errors";
import { useT } from "../../app/LocaleProvider";
import { MenuInput } from "../../components/MenuInput";
import { SettingsSection } from "./SettingsFrame";

export function ManualConnectionSection(props: { onConnected?: () => void }) {
  const t = useT();
  const [address, setAddress] = useState("");
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ text: string; error: boolean } | null>(null);
  const fieldId = useId();
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  const trimmed = address.trim();
  const connect = async () => {
    if (trimmed === "" || running) {
      return;
    }
    setRunning(true);
    setResult(null);
    try {
      await api.connectPeer(trimmed);
      if (mounted.current) setResult({ text: t("network.connectPeerStarted"), error: false });
      props.onConnected?.();
    } catch (e) {
      if (mounted.current) setResult({ text: pageErrorText(e, t("bootstrap.actionFailed")), error: true });
    } finally {
      if (mounted.current) setRunning(false);
    }
  };

  return (
    <SettingsSection title={t("network.manualConnection")} className="manual-connection" testId="manual-connection">
      <label className="field-label" htmlFor={fieldId}>
        {t("network.peerMultiaddr")}
      </label>
      <MenuInput
        id={fieldId}
        value={address}
        placeholder={t("bootstrap.nodeAddressPlaceholder")}
        autoComplete="off"
        spellCheck={false}
        dir="ltr"
        onChange={(e) => {
          setAddress(e.target.value);
          setResult(null);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") void connect();
        }}
      />
      <div className="button-row">
        <button type="button" className="primary" data-testid="manual-connect" disabled={trimmed === "" || running} onClick={() => void connect()}>
          {running ? t("common.loading") : t("network.connectPeer")}
        </button>
      </div>
      {result && (
        <p className={result.error ? "error inline" : "hint"} role="status" data-testid="manual-connect-result">
          {result.text}
        </p>
      )}
    </SettingsSection>
  );
}
