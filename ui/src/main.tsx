import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { NoticeView } from "./Notice";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("Wickerfrond's window could not be created.");

const toast = window.location.search.includes("toast=1");
document.body.classList.toggle("toast", toast);
createRoot(root).render(<StrictMode>{toast ? <NoticeView /> : <App />}</StrictMode>);
