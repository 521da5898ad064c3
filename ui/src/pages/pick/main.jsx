import { render } from 'preact';
import './style.css';

// The page's root view; its content comes with the page's own work.
function PickPage() {
  return <main class="page" data-page="pick" />;
}

render(<PickPage />, document.getElementById('root'));
