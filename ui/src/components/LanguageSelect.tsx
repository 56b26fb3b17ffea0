// The language picker: the 20 languages in their fixed order, each under its own name.
import { useT } from "../app/LocaleProvider";
import { LOCALES } from "../i18n/locales";

// `labelHidden` keeps the label for assistive technology only, for a picker that stands under
// a heading saying the same.
type Props = { value: string; onChange: (code: string) => void; id?: string; disabled?: boolean; labelHidden?: boolean };

export function LanguageSelect({ value, onChange, id = "ui-language", disabled, labelHidden }: Props) {
  const t = useT();
  return (
    <label className="field-label" htmlFor={id}>
      <span className={labelHidden ? "visually-hidden" : undefined}>{t("locale.label")}</span>
      <select id={id} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {LOCALES.map((code) => (
          <option key={code} value={code}>
            {t("locale." + code)}
          </option>
        ))}
      </select>
    </label>
  );
}
