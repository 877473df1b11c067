// The main window's top bar: the Settings button, the Help menu, the
// program's name and version, and the link to the maker's web site.
import type { BridgeApi } from "./bridge";
import type { T } from "./i18n";
import { productPageText } from "./model";
import { ChevronIcon, GearIcon } from "./icons";
import type { Panel } from "./InfoPanel";
import { MenuButton } from "./widgets";

export function TopBar(props: { api: BridgeApi; t: T; checking: boolean; onOpen: (panel: Panel) => void; onCheckUpdates: () => void }) {
  const { api, t, checking } = props;
  const { native, facts } = api;
  const setPanel = props.onOpen;
  const checkUpdates = props.onCheckUpdates;
  return (
  <header className="topbar">
    <nav className="app-menu" aria-label={t("appMenu")}>
      <button type="button" className="menu-button" onClick={() => setPanel("settings")}>
        <GearIcon /> {t("settings")}
      </button>
      <MenuButton
        label={
          <>
            {t("help")} <ChevronIcon />
          </>
        }
        items={[
          { label: t("help"), onSelect: () => setPanel("help") },
          { label: t("whatsNew"), onSelect: () => setPanel("whats-new") },
          { label: t("feedback"), onSelect: api.feedback, disabled: !native },
          { label: t("checkUpdates"), onSelect: checkUpdates, disabled: !native || checking },
          { label: t("about"), onSelect: () => setPanel("about") },
        ]}
      />
    </nav>
    <span className="brand">
      Wickerfrond {facts && <span className="version">{facts.version}</span>}
    </span>
    <button type="button" className="link-button website" aria-label={t("website")} disabled={!native} onClick={api.website}>
      {facts && <bdi dir="ltr">{productPageText(facts.host)}</bdi>} <span aria-hidden="true">↗</span>
    </button>
  </header>

  );
}
