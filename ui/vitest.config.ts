// Unit tests of the page: Node by default, jsdom where a file asks for it.
import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic" },
  test: { include: ["src/**/__tests__/*.test.ts"], environment: "node" },
});
