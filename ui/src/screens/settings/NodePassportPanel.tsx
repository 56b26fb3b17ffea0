// A helper node's passport, inside its entry of the network view: the operator's own description
// of the node, fetched from the operator's server only when the user asks (the fetch shows that
// server this device's address, which the panel says first). A passport whose signature checks
// out is shown as verified with what the operator declares; one that was refused or could not be
// fetched is shown as not verified with the reason. Every text of a passport comes from the
// operator and is written as text only; a passport changes neither trust nor routes.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { errorText } from "../../api/errors";
import { useLocale, useT } from "../../app/LocaleProvider";
import { formatDate } from "../../components/dateFormat";
import type { BootstrapNode } from "./bootstrapNode";

export type NodePassportView = {
  display_name: string;
  description: string;
  operator_kind: string;
  visibility: string;
  region: string;
  cluster: string;
  capacity_tier: string;
  capabilities: string[];
  stats_policy: string;
  created_at: string;
  expires_at: string;
  from_cache: boolean;
};

type Loaded = { kind: "verified"; passport: NodePassportView } | { kind: "refused"; reason: string };

// An operator's text as shown: without control characters and the invisible and direction
// controls (zero-width marks, embeddings, overrides, isolates) that could make it read as
// something else, the characters the program drops from helper nodes' own descriptions.
// eslint-disable-next-line no-control-regex
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u2060\ufeff\u061c\u202a-\u202e\u2066-\u2069]/g;
export function shownText(text: unknown): string {
  return typeof text === "string" ? text.replace(HIDDEN, "") : "";
}

// The host the passport is fetched from, as the warning names it; the text itself when it is no
// URL.
export function passportHost(url: string): string {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

export function NodePassportPanel({ node, url }: { node: BootstrapNode; url: string }) {
  const t = useT();
  const { locale } = useLocale();
  const [open, setOpen] = useState(false);
  const [loading, setLoading] = useState(false);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  const load = async () => {
    setLoading(true);
    setLoaded(null);
    try {
      const passport = await api.fetchNodePassport<NodePassportView>(node.id);
      if (mounted.current) setLoaded({ kind: "verified", passport });
    } catch (e) {
      // The backend's reason ("node passport rejected: hash mismatch", "node passport fetch
      // failed: dns resolution failed", …) is what the user can act on or pass on.
      if (mounted.current) setLoaded({ kind: "refused", reason: errorText(e, t("bootstrap.actionFailed")) });
    } finally {
      if (mounted.current) setLoading(false);
    }
  };

  if (!open) {
    return (
      <button type="button" className="passport-toggle" data-testid="passport-show" onClick={() => setOpen(true)}>
        {t("bootstrap.passportShow")}
      </button>
    );
  }
  const p = loaded?.kind === "verified" ? loaded.passport : null;
  const validUntil = p ? formatDate(new Date(p.expires_at), locale, "dateTime") : "";
  return (
    <div className="node-passport" data-testid="node-passport">
      <button type="button" className="passport-toggle" onClick={() => setOpen(false)}>
        {t("bootstrap.passportHide")}
      </button>
      <p className="hint">{t("bootstrap.passportFetchWarning", { host: passportHost(url) })}</p>
      <div className="button-row">
        <button type="button" data-testid="passport-load" disabled={loading} onClick={() => void load()}>
          {loading ? t("common.loading") : t("bootstrap.passportLoad")}
        </button>
      </div>
      {loaded?.kind === "refused" && (
        <p className="passport-status passport-not-verified" role="status" data-testid="passport-status">
          {t("bootstrap.passportNotVerified", { reason: "" })}
          <bdi>{loaded.reason}</bdi>
        </p>
      )}
      {p && (
        <div className="passport-body" data-testid="passport-body">
          <p className="passport-status passport-verified" role="status" data-testid="passport-status">
            {t("bootstrap.passportVerified")}
          </p>
          <p>
            <strong>
              <bdi>{shownText(p.display_name)}</bdi>
            </strong>
          </p>
          {p.description && (
            <p>
              <bdi>{shownText(p.description)}</bdi>
            </p>
          )}
          <p className="hint">{t("bootstrap.passportSelfDeclared")}</p>
          <dl className="passport-facts">
            <dt>{t("bootstrap.passportOperator")}</dt>
            <dd>
              <bdi>{[shownText(p.operator_kind), shownText(p.visibility)].filter(Boolean).join(" · ")}</bdi>
            </dd>
            <dt>{t("bootstrap.passportRegion")}</dt>
            <dd>
              <bdi>{shownText(p.region)}</bdi>
            </dd>
            <dt>{t("bootstrap.passportCapacity")}</dt>
            <dd>
              <bdi>{shownText(p.capacity_tier)}</bdi>
            </dd>
            <dt>{t("bootstrap.passportCapabilities")}</dt>
            <dd>
              <bdi>{(Array.isArray(p.capabilities) ? p.capabilities : []).map(shownText).join(", ")}</bdi>
            </dd>
          </dl>
          <p className="hint">{t("bootstrap.passportValidUntil", { time: validUntil })}</p>
        </div>
      )}
    </div>
  );
}
