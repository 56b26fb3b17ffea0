// The text of a QR code found in RGBA pixels (a camera frame or an image), or null.
import jsQR from "jsqr";

export function decodeQr(pixels: Uint8ClampedArray, width: number, height: number): string | null {
  const found = jsQR(pixels, width, height, { inversionAttempts: "attemptBoth" });
  return found ? found.data : null;
}
