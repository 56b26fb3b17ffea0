// QR codes: a text written as the path of an SVG (one square per dark module, drawn by
// React, no markup).
import QRCode from "qrcode";

export type QrPath = { size: number; d: string };

export function qrPath(text: string): QrPath {
  const code = QRCode.create(text, { errorCorrectionLevel: "M" });
  const size = code.modules.size;
  const data = code.modules.data;
  let d = "";
  for (let row = 0; row < size; row++) {
    for (let col = 0; col < size; col++) {
      if (data[row * size + col]) {
        d += "M" + col + " " + row + "h1v1h-1z";
      }
    }
  }
  return { size, d };
}
