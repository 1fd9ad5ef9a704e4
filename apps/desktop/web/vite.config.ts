import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Time texts in the tests read in the desktop users' zone; CTest sets the same.
process.env.TZ ||= "Asia/Shanghai";

// Build settings handed in by CMake (placeholders under .invalid when built by hand).
const setting = (name: string, fallback: string) => JSON.stringify(process.env[name] || fallback);

export default defineConfig({
  plugins: [react()],
  define: {
    __VELMORA_SUPPORT_ADDRESS__: setting("VELMORA_SUPPORT_ADDRESS", "support@velmora.invalid"),
    __VELMORA_PAPER_URL_1__: setting("VELMORA_PAPER_URL_1", "https://papers.velmora.invalid/campplus"),
    __VELMORA_PAPER_URL_2__: setting("VELMORA_PAPER_URL_2", "https://papers.velmora.invalid/3d-speaker"),
  },
  build: { outDir: "dist", emptyOutDir: true, assetsDir: "assets" },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: {
    projects: [
      {
        extends: true,
        test: { name: "unit", environment: "node", include: ["tests/unit/**/*.test.{ts,tsx}"] },
      },
      {
        test: {
          name: "browser",
          environment: "node",
          include: ["tests/browser/**/*.test.ts"],
          testTimeout: 60000,
          hookTimeout: 60000,
          // One chromium at a time: the package script passes --no-file-parallelism, which a project
          // cannot set for itself. Waits on the page get the time a loaded machine needs.
          expect: { poll: { timeout: 10000 } },
        },
      },
    ],
  },
});
