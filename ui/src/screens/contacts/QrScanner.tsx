// Reads a QR code from the camera (at most five frames a second) or from an image file.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../api/errors";
import { useT } from "../../app/LocaleProvider";
import { decodeQr } from "../../components/qrDecode";

const FRAME_GAP_MS = 200;

function pixelsOf(source: CanvasImageSource, width: number, height: number): Uint8ClampedArray | null {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  if (!ctx) {
    return null;
  }
  ctx.drawImage(source, 0, 0, width, height);
  return ctx.getImageData(0, 0, width, height).data;
}

// The file did not load as an image; told apart from later failures, which carry their own
// message.
export class ImageLoadError extends Error {}

export async function decodeImageFile(file: Blob): Promise<string | null> {
  const url = URL.createObjectURL(file);
  const image = new Image();
  try {
    await new Promise<void>((resolve, reject) => {
      image.onload = () => resolve();
      image.onerror = () => reject(new ImageLoadError());
      image.src = url;
    });
  } finally {
    URL.revokeObjectURL(url);
  }
  const pixels = pixelsOf(image, image.naturalWidth, image.naturalHeight);
  return pixels ? decodeQr(pixels, image.naturalWidth, image.naturalHeight) : null;
}

export default function QrScanner(props: { onText: (text: string) => void }) {
  const t = useT();
  const [mode, setMode] = useState<"camera" | "image">("camera");
  const [error, setError] = useState("");
  const [running, setRunning] = useState(false);
  const video = useRef<HTMLVideoElement | null>(null);
  const stream = useRef<MediaStream | null>(null);
  const frame = useRef(0);
  const last = useRef(0);
  const fileInput = useRef<HTMLInputElement | null>(null);
  // Bumped by every start and stop (and so on unmount): a start whose number is no longer the
  // current one was overtaken while it waited for the camera or the preview, and must release
  // what it got instead of running, or the camera would stay on with nothing to stop it.
  const generation = useRef(0);

  const stop = () => {
    generation.current++;
    cancelAnimationFrame(frame.current);
    stream.current?.getTracks().forEach((track) => track.stop());
    stream.current = null;
    if (video.current) {
      video.current.srcObject = null;
    }
    setRunning(false);
  };
  useEffect(() => stop, []);

  const start = async () => {
    setMode("camera");
    setError("");
    if (!navigator.mediaDevices?.getUserMedia) {
      setError(t("qr.cameraUnavailable"));
      return;
    }
    stop();
    const mine = generation.current;
    const overtaken = () => generation.current !== mine;
    let media: MediaStream | null = null;
    const release = () => media?.getTracks().forEach((track) => track.stop());
    try {
      media = await navigator.mediaDevices.getUserMedia({
        video: { facingMode: { ideal: "environment" }, width: { ideal: 1280 }, height: { ideal: 720 } },
        audio: false,
      });
      if (overtaken()) {
        release();
        return;
      }
      const el = video.current;
      if (!el) {
        throw new Error(t("qr.cameraNotReady"));
      }
      stream.current = media;
      el.srcObject = media;
      await el.play();
      if (overtaken()) {
        // The stop that overtook this start has already stopped these tracks when they were
        // the current stream; stopping them again is harmless.
        release();
        return;
      }
      setRunning(true);
      last.current = 0;
      const loop = () => {
        if (overtaken()) {
          return;
        }
        const v = video.current;
        if (v && v.readyState >= 2 && performance.now() - last.current >= FRAME_GAP_MS) {
          last.current = performance.now();
          const pixels = pixelsOf(v, v.videoWidth, v.videoHeight);
          const text = pixels ? decodeQr(pixels, v.videoWidth, v.videoHeight) : null;
          if (text) {
            stop();
            setError("");
            props.onText(text);
            return;
          }
        }
        frame.current = requestAnimationFrame(loop);
      };
      frame.current = requestAnimationFrame(loop);
    } catch (e) {
      if (overtaken()) {
        // A newer start or a stop took over; its camera and its error line are not this one's
        // (an interrupted play() rejects once the preview loses its stream).
        release();
        return;
      }
      stop();
      release();
      const name = (e as { name?: string })?.name;
      if (name === "NotAllowedError" || name === "SecurityError") {
        setError(t("qr.cameraPermission"));
      } else if (name === "NotFoundError" || name === "OverconstrainedError") {
        setError(t("qr.cameraUnsupported"));
      } else {
        setError((e as Error)?.message || t("qr.cameraError"));
      }
    }
  };

  const onFile = async (file: File | undefined) => {
    if (!file) {
      return;
    }
    setError("");
    try {
      const text = await decodeImageFile(file);
      if (text) {
        props.onText(text);
      } else {
        setError(t("qr.noQrInImage"));
      }
    } catch (e) {
      setError(e instanceof ImageLoadError ? t("qr.imageReadFailed") : errorText(e, t("qr.imageReadFailed")));
    }
  };

  return (
    <div className="qr-scanner">
      <div className="qr-mode-toggle" role="tablist" aria-label={t("qr.modeSwitcherLabel")}>
        <button type="button" role="tab" aria-selected={mode === "camera"} className={mode === "camera" ? "active" : ""}
          onClick={() => { setMode("camera"); setError(""); }}>
          {t("qr.tabCamera")}
        </button>
        <button type="button" role="tab" aria-selected={mode === "image"} className={mode === "image" ? "active" : ""}
          data-testid="qr-tab-image" onClick={() => { stop(); setMode("image"); setError(""); }}>
          {t("qr.tabImage")}
        </button>
      </div>
      {mode === "camera" ? (
        <div className="qr-camera-panel">
          <video ref={video} className={"qr-camera-preview" + (running ? "" : " is-hidden")} muted playsInline />
          {!running && <p className="hint">{t("qr.cameraIdleHint")}</p>}
          <div className="qr-buttons">
            <button type="button" disabled={running} onClick={() => void start()}>
              {t(running ? "qr.scanning" : "qr.startCamera")}
            </button>
            {running && (
              <button type="button" onClick={stop}>
                {t("qr.stopCamera")}
              </button>
            )}
          </div>
        </div>
      ) : (
        <div className="qr-image-panel">
          <button type="button" onClick={() => fileInput.current?.click()}>
            {t("qr.scanFromImage")}
          </button>
          <input
            ref={fileInput}
            type="file"
            accept="image/*"
            hidden
            data-testid="qr-file-input"
            onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = "";
              void onFile(file);
            }}
          />
        </div>
      )}
      {error && <p className="error">{error}</p>}
    </div>
  );
}
