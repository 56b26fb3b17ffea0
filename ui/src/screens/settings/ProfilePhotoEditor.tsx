// The own photo: choose a picture (JPEG, PNG or WebP) or remove it. The backend makes the stored
// picture (a JPEG within 192 x 192); a picture too large for it (over 256 KiB or 512 pixels a
// side) is first shrunk here to fit 512 x 512, so a camera photo can be used as it is.
import { useState } from "react";
import { api } from "../../api/commands";
import { errorCode } from "../../api/errors";
import { logFailure } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import { readBlobBase64 } from "../chat/attachmentUpload";

export const PHOTO_MAX_BYTES = 262144;
export const PHOTO_MAX_SIDE = 512;

// A picture that fits the backend's bounds as a JPEG blob, or the file itself where the page
// cannot draw it (the backend then says whether it can use it).
async function fitPicture(file: Blob): Promise<Blob> {
  if (typeof createImageBitmap !== "function" || typeof document === "undefined") {
    return file;
  }
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    return file;  // not a picture the page can read; the backend refuses it with its own error
  }
  const { width, height } = bitmap;
  if (file.size <= PHOTO_MAX_BYTES && width <= PHOTO_MAX_SIDE && height <= PHOTO_MAX_SIDE) {
    bitmap.close();
    return file;
  }
  const scale = Math.min(PHOTO_MAX_SIDE / width, PHOTO_MAX_SIDE / height, 1);
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(width * scale));
  canvas.height = Math.max(1, Math.round(height * scale));
  const context = canvas.getContext("2d");
  if (!context) {
    bitmap.close();
    return file;
  }
  context.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
  bitmap.close();
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.9));
  return blob ?? file;
}

type Props = {
  hasPhoto: boolean;
  onChanged: () => Promise<void>;
  fit?: (file: Blob) => Promise<Blob>;
};

export function ProfilePhotoEditor(props: Props) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const run = async (command: string, action: () => Promise<unknown>) => {
    setBusy(true);
    setError("");
    try {
      await action();
      await props.onChanged();
    } catch (e) {
      logFailure(command, e);
      setError(errorCode(e) === "invalid_avatar_image" ? t("profile.photoInvalid") : t("profile.photoFailed"));
    } finally {
      setBusy(false);
    }
  };

  const choose = async (file: File | undefined) => {
    if (!file) {
      return;
    }
    await run("set_my_avatar_jpeg", async () => {
      const fitted = await (props.fit ?? fitPicture)(file);
      await api.setMyAvatarJpeg(await readBlobBase64(fitted));
    });
  };

  return (
    <div className="profile-photo-editor" data-testid="profile-photo-editor">
      <div className="button-row">
        <label className={"button-like" + (busy ? " disabled" : "")} data-testid="profile-photo-choose">
          <input
            type="file"
            accept="image/jpeg,image/png,image/webp"
            className="visually-hidden"
            disabled={busy}
            data-testid="profile-photo-input"
            onChange={(e) => {
              const file = e.currentTarget.files?.[0];
              e.currentTarget.value = "";
              void choose(file);
            }}
          />
          {busy ? t("profile.photoUpdating") : t("profile.uploadPhoto")}
        </label>
        {props.hasPhoto && (
          <button type="button" disabled={busy} data-testid="profile-photo-remove" title={t("profile.removePhoto")} onClick={() => void run("clear_my_avatar", () => api.clearMyAvatar())}>
            {t("profile.removePhotoShort")}
          </button>
        )}
      </div>
      <p className="hint">{t("profile.photoHint")}</p>
      {error && <p className="error inline" role="alert">{error}</p>}
    </div>
  );
}
