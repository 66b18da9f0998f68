import { render } from "preact";
import "./styles/app.css";

function App() {
  return (
    <main class="centered">
      <h1>Kelo</h1>
      <p>Loading…</p>
    </main>
  );
}

const root = document.getElementById("app");
if (root) render(<App />, root);
