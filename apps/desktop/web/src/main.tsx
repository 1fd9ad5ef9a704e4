import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./app/AppRoot";
import "./styles.css";

// ErrorBoundary writes the one console line of a render failure itself.
createRoot(document.getElementById("root")!, { onCaughtError: () => undefined }).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
