// The root: one screen per route, the idle-lock warning, and the keys that
// work everywhere.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import type { AppModel } from "../state/app";
import { AppContext, useApp } from "./context";
import { ErrorLine, Heading, Progress, Screen } from "./common";
import { VaultList, Welcome } from "./start";
import { Unlock } from "./unlock";
import { canRun } from "../state/actions";
import type { PlainFiles } from "../state/plain-file";
import { clipperFor } from "../state/app-clipper";
import { ClipNotice, PairingDialog } from "./clipper/PairingDialog";
import { backupsFor } from "../state/app-backups";
import { lazyScreen } from "./lazy";

// The first screen is the vault list, the unlock screen or the welcome:
// every other screen loads when first shown, or once the page is idle.
const Frame = lazyScreen(() => import("./frame").then((m) => m.Frame));
const CreateVault = lazyScreen(() => import("./create").then((m) => m.CreateVault));
const DeleteVault = lazyScreen(() => import("./delete").then((m) => m.DeleteVault));
const DiagnosticsScreen = lazyScreen(() => import("./diagnostics").then((m) => m.DiagnosticsScreen));
const Recover = lazyScreen(() => import("./recover").then((m) => m.Recover));
const JoinAccount = lazyScreen(() => import("./sync/JoinAccount").then((m) => m.JoinAccount));
const PersonScreen = lazyScreen(() => import("./person/PersonPanel").then((m) => m.PersonScreen));
const PlainFileView = lazyScreen(() => import("./plain-file").then((m) => m.PlainFileView));
const RestoreScreen = lazyScreen(() => import("./backups").then((m) => m.RestoreScreen));
const LATER = [Frame, CreateVault, DeleteVault, DiagnosticsScreen, Recover, JoinAccount, PersonScreen, PlainFileView, RestoreScreen];

/** Ctrl+L locks the open vault where the settings' key bindings do not reach. */
export function isLockShortcut(e: KeyboardEvent): boolean {
  return e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey && (e.key === "l" || e.key === "L");
}

export function App({ app, plain }: { app: AppModel; plain?: PlainFiles }) {
  // Listening from the first render on: a key pressed as the first screen
  // shows must not wait for the frame after it.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      app.activity();
      if (isLockShortcut(e) && app.unlocked.value && !e.defaultPrevented && !canRun("vault.lock")) {
        e.preventDefault();
        void app.lock();
      } else if (e.key === "Escape" && !e.defaultPrevented) {
        // Escape takes the screen's way back (Cancel, Back), when it has one.
        const back = document.querySelector<HTMLButtonElement>("button[data-escape]:not(:disabled)");
        if (back) {
          e.preventDefault();
          back.click();
        }
      }
    };
    const onActivity = () => app.activity();
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onActivity);
    document.addEventListener("pointermove", onActivity, { passive: true });
    document.addEventListener("wheel", onActivity, { passive: true });
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onActivity);
      document.removeEventListener("pointermove", onActivity);
      document.removeEventListener("wheel", onActivity);
    };
  }, [app]);
  // Once the first screen is drawn the rest loads, so that unlocking (or
  // any other step) does not wait for its screen's code.
  useEffect(() => {
    const t = setTimeout(() => {
      for (const s of LATER) void s.preload();
    }, 0);
    return () => clearTimeout(t);
  }, []);
  // Scheduled backups run whatever screen shows.
  backupsFor(app);
  return (
    <AppContext.Provider value={app}>
      <LockWarning />
      <PairingDialog clipper={clipperFor(app)} />
      <ClipNotice clipper={clipperFor(app)} />
      {/* A file outside the vault shows over the vault's screens, which stay as they were. */}
      {plain && plain.active.value !== null && <PlainFileView files={plain} />}
      <div class="route" hidden={plain !== undefined && plain.active.value !== null}>
        <Route />
      </div>
    </AppContext.Provider>
  );
}

function LockWarning() {
  const app = useApp();
  if (!app.lockWarning.value || !app.unlocked.value) return null;
  return (
    <div class="lock-warning" role="alert">
      <span>Kelo is about to lock this vault because you have been away.</span>
      <button type="button" onClick={() => app.activity()}>
        Stay unlocked
      </button>
    </div>
  );
}

/**
 * While the first answers come: nothing for a moment, then a progress line.
 * Not a main landmark: the first screen is the one that follows.
 */
function Starting() {
  const [show, setShow] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setShow(true), 400);
    return () => clearTimeout(t);
  }, []);
  return <div class="screen">{show && <Progress label="Starting Kelo…" />}</div>;
}

function Route() {
  const app = useApp();
  const route = app.route.value;
  switch (route.name) {
    case "loading":
      return app.load.error.value ? (
        <Screen label="Starting">
          <Heading focus>Kelo could not list your vaults</Heading>
          <ErrorLine text={app.load.error.value} />
          <div class="actions">
            <button type="button" class="primary" onClick={() => void app.boot()}>
              Try again
            </button>
            <button type="button" onClick={() => app.go({ name: "diagnostics" })}>
              Diagnostics
            </button>
          </div>
        </Screen>
      ) : (
        <Starting />
      );
    case "welcome":
      return <Welcome />;
    case "vaults":
      return <VaultList />;
    case "create":
      return <CreateVault />;
    case "unlock":
      return <Unlock key={route.vaultId} vaultId={route.vaultId} />;
    case "recover":
      return <Recover key={route.vaultId ?? ""} vaultId={route.vaultId} {...(route.step ? { start: route.step } : {})} />;
    case "join":
      return <JoinAccount />;
    case "person":
      return <PersonScreen />;
    case "delete":
      return <DeleteVault key={route.vaultId} vaultId={route.vaultId} />;
    case "diagnostics":
      return <DiagnosticsScreen />;
    case "restore":
      return <RestoreScreen path={route.path} />;
    case "app":
      return <Frame page={route.page} />;
  }
}
