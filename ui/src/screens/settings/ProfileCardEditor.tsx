// The own profile card: five fields and up to ten links, each with who may see it (every
// verified contact, or only favourites: contacts whose chat is pinned). Saved as one card;
// mistakes are named at their field before anything is sent.
import { useEffect, useId, useState } from "react";
import { api } from "../../api/commands";
import { errorCode } from "../../api/errors";
import { logFailure } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import {
  type CardError,
  cardErrors,
  type CardForm,
  cardFromForm,
  FIELD_LIMITS,
  FIELD_NAMES,
  type FieldName,
  formFromCard,
  LINK_TYPES,
  MAX_LINKS,
  type Visibility,
} from "./profileCardModel";

type Props = {
  card: unknown;  // the card of the own profile as the backend answered it
  onSaved: () => Promise<void>;
  onToast: (text: string) => void;
};

type T = ReturnType<typeof useT>;

function errorText(t: T, error: CardError): string {
  return error.kind === "tooLong" ? t("profile.card.errors.tooLong", { max: error.max }) : t("profile.card.errors." + error.kind);
}

// A control with a label that only assistive technology reads (the row's heading names it for
// the eye).
function Hidden(props: { htmlFor: string; text: string }) {
  return (
    <label className="visually-hidden" htmlFor={props.htmlFor}>
      {props.text}
    </label>
  );
}

function VisibilitySelect(props: { value: Visibility; label: string; onChange: (v: Visibility) => void; testId: string }) {
  const t = useT();
  const id = useId();
  return (
    <>
      <Hidden htmlFor={id} text={props.label} />
      <select id={id} value={props.value} data-testid={props.testId} onChange={(e) => props.onChange(e.target.value === "favorites_only" ? "favorites_only" : "contacts")}>
        <option value="contacts">{t("profile.card.visibilityContacts")}</option>
        <option value="favorites_only">{t("profile.card.visibilityFavorites")}</option>
      </select>
    </>
  );
}

export function ProfileCardEditor(props: Props) {
  const t = useT();
  const baseId = useId();
  const [form, setForm] = useState<CardForm>(() => formFromCard(props.card));
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [errors, setErrors] = useState<CardError[]>([]);
  const [failure, setFailure] = useState("");
  const stored = JSON.stringify(props.card ?? null);

  // A card read again replaces the form until the user edits it.
  useEffect(() => {
    if (!dirty) {
      setForm(formFromCard(props.card));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stored]);

  const change = (next: CardForm) => {
    setForm(next);
    setDirty(true);
    setErrors([]);
    setFailure("");
  };
  const setField = (name: FieldName, part: Partial<CardForm[FieldName]>) => change({ ...form, [name]: { ...form[name], ...part } });
  const setLink = (i: number, part: Partial<CardForm["links"][number]>) =>
    change({ ...form, links: form.links.map((l, j) => (j === i ? { ...l, ...part } : l)) });

  const save = async () => {
    const found = cardErrors(form);
    setErrors(found);
    if (found.length > 0) {
      return;
    }
    setSaving(true);
    try {
      await api.setMyProfileExtensions(cardFromForm(form));
      setDirty(false);
      props.onToast(t("profile.card.saved"));
      await props.onSaved();
    } catch (e) {
      logFailure("set_my_profile_extensions", e);
      setFailure(errorCode(e) === "invalid_profile_extensions" ? t("profile.card.invalid") : t("profile.card.failed"));
    } finally {
      setSaving(false);
    }
  };

  const fieldError = (name: FieldName) => errors.find((e) => e.at === name);
  const linkErrors = (i: number) => errors.filter((e) => e.at === i);

  return (
    <section className="settings-section profile-card-section" aria-labelledby={baseId + "-title"} data-testid="profile-card-editor">
      <h2 id={baseId + "-title"}>{t("profile.card.title")}</h2>
      <p className="hint">{t("profile.card.hint")}</p>
      {FIELD_NAMES.map((name) => {
        const id = baseId + "-" + name;
        const error = fieldError(name);
        const multiline = name === "about";
        return (
          <div key={name} className="profile-card-field">
            <label htmlFor={id}>{t("profile.card." + name)}</label>
            <div className="profile-card-row">
              {multiline ? (
                <textarea id={id} rows={3} maxLength={FIELD_LIMITS[name] * 2} value={form[name].value} data-testid={"card-" + name} aria-invalid={error ? true : undefined} onChange={(e) => setField(name, { value: e.target.value })} />
              ) : (
                <input
                  id={id}
                  type={name === "email" ? "email" : name === "phone" ? "tel" : "text"}
                  maxLength={FIELD_LIMITS[name] * 2}
                  value={form[name].value}
                  data-testid={"card-" + name}
                  aria-invalid={error ? true : undefined}
                  onChange={(e) => setField(name, { value: e.target.value })}
                />
              )}
              <VisibilitySelect value={form[name].visibility} label={t("profile.card." + name)} testId={"card-" + name + "-visibility"} onChange={(v) => setField(name, { visibility: v })} />
            </div>
            {error && <p className="error inline">{errorText(t, error)}</p>}
          </div>
        );
      })}
      <h3>{t("profile.card.links")}</h3>
      {form.links.map((link, i) => {
        const number = t("profile.card.linkNumber", { number: i + 1 });
        const linkId = baseId + "-link-" + i;
        return (
          <fieldset key={i} className="profile-card-link" data-testid="card-link">
            <legend>{number}</legend>
            <div className="profile-card-row">
              <Hidden htmlFor={linkId + "-type"} text={number + " · " + t("profile.card.linkType")} />
              <select id={linkId + "-type"} value={link.type} onChange={(e) => setLink(i, { type: e.target.value })}>
                {LINK_TYPES.map((type) => (
                  <option key={type} value={type}>
                    {t("profile.card.types." + type)}
                  </option>
                ))}
              </select>
              <Hidden htmlFor={linkId + "-label"} text={number + " · " + t("profile.card.linkLabel")} />
              <input id={linkId + "-label"} placeholder={t("profile.card.linkLabel")} value={link.label} data-testid="card-link-label" onChange={(e) => setLink(i, { label: e.target.value })} />
            </div>
            <div className="profile-card-row">
              <Hidden htmlFor={linkId + "-url"} text={number + " · " + t("profile.card.linkUrl")} />
              <input id={linkId + "-url"} placeholder="https://" type="url" value={link.url} data-testid="card-link-url" onChange={(e) => setLink(i, { url: e.target.value })} />
              <VisibilitySelect value={link.visibility} label={number} testId="card-link-visibility" onChange={(v) => setLink(i, { visibility: v })} />
              <button type="button" aria-label={t("profile.card.removeLink")} title={t("profile.card.removeLink")} onClick={() => change({ ...form, links: form.links.filter((_, j) => j !== i) })}>
                ✕
              </button>
            </div>
            {linkErrors(i).map((error) => (
              <p key={error.kind} className="error inline">
                {errorText(t, error)}
              </p>
            ))}
          </fieldset>
        );
      })}
      {form.links.length < MAX_LINKS ? (
        <button type="button" data-testid="card-add-link" onClick={() => change({ ...form, links: [...form.links, { type: "website", label: "", url: "", visibility: "contacts" }] })}>
          {t("profile.card.addLink")}
        </button>
      ) : (
        <p className="hint">{t("profile.card.linkLimit")}</p>
      )}
      <div className="button-row">
        <button type="button" className="primary" disabled={saving || !dirty} data-testid="card-save" onClick={() => void save()}>
          {saving ? t("profile.card.saving") : t("profile.card.save")}
        </button>
      </div>
      {failure && (
        <p className="error inline" role="alert">
          {failure}
        </p>
      )}
    </section>
  );
}
