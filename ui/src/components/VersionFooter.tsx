import { useT } from "../app/LocaleProvider";

export function VersionFooter({ version }: { version: string | null }) {
  const t = useT();
  if (!version) {
    return null;
  }
  return <footer className="auth-version">{t("auth.versionFooter", { version })}</footer>;
}
