// The main window's page.
import { useCallback, useState } from "react";
import { useBridge } from "./bridge";
import { display, translate, type T } from "./i18n";
import { approveAction, denyAction, isReady, selectedDevice } from "./logic";
import type { DeviceView } from "./model";
import { ConfirmDevice, ConfirmUninstall, type Confirm } from "./ConfirmDialogs";
import { DeviceColumn } from "./DeviceColumn";
import { usePanel, useUpdateCheck } from "./hooks";
import { InfoPanel } from "./InfoPanel";
import { MainPanel } from "./MainPanel";
import { TopBar } from "./TopBar";

export function App() {
  const api = useBridge();
  const { native, snapshot, pending, language } = api;
  const t: T = useCallback((key, params) => translate(language, key, params), [language]);
  const show = useCallback((text: string) => display(language, text), [language]);

  const [panel, setPanel] = usePanel();
  const [lastSelected, setLastSelected] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [confirmUninstall, setConfirmUninstall] = useState(false);
  const updates = useUpdateCheck(api, () => setPanel(null));
  const checkUpdates = () => void updates.checkUpdates();

  const ready = isReady(native, snapshot);
  const locked = !ready || pending;
  const selected = selectedDevice(snapshot.devices, lastSelected);

  const pairingAnswer = (device: DeviceView, allow: boolean) => {
    const action = allow ? approveAction(device) : denyAction(device);
    if (!action) return;
    setLastSelected(device.id);
    void api.act(action);
  };

  return (
    <div className="app">
      <TopBar api={api} t={t} checking={updates.checking} onOpen={setPanel} onCheckUpdates={checkUpdates} />

      <div className="workspace">
        <DeviceColumn api={api} t={t} ready={ready} locked={locked} selected={selected} onSelect={setLastSelected} />
        <MainPanel
          api={api}
          t={t}
          show={show}
          locked={locked}
          selected={selected}
          update={updates.update}
          onDismissUpdate={updates.dismiss}
          onConfirm={setConfirm}
          onConfirmUninstall={() => setConfirmUninstall(true)}
          onAnswer={pairingAnswer}
          onOpen={setPanel}
        />
      </div>

      <footer className="statusbar">
        <span>{t("session", { sent: snapshot.sent, received: snapshot.received })}</span>
        <span>{snapshot.settings.keep_in_tray ? t("closeTray") : t("closeExit")}</span>
      </footer>

      {confirm && <ConfirmDevice api={api} t={t} locked={locked} confirm={confirm} onClose={() => setConfirm(null)} />}

      {confirmUninstall && <ConfirmUninstall api={api} t={t} onClose={() => setConfirmUninstall(false)} />}

      {panel && (
        <InfoPanel
          panel={panel}
          t={t}
          api={api}
          locked={locked}
          checking={updates.checking}
          onClose={() => setPanel(null)}
          onOpen={setPanel}
          onCheckUpdates={checkUpdates}
        />
      )}
    </div>
  );
}
