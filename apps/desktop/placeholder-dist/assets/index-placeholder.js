// Stands in for the web UI until its build output exists: says so, in the page's language.
const root = document.getElementById('root');
root.innerHTML = '<main class="placeholder"><h1>Velmora</h1><p>拉片助手桌面版：页面正在构建中。</p></main>';
