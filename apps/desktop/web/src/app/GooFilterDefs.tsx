const filters = [
  { id: "lq-goo", deviation: 3, matrix: "1 0 0 0 0  0 1 0 0 0  0 0 1 0 0  0 0 0 18 -7" },
  { id: "lq-goo-80", deviation: 6.9, matrix: "1 0 0 0 0  0 1 0 0 0  0 0 1 0 0  0 0 0 20 -10" },
  { id: "lq-goo-68", deviation: 5.9, matrix: "1 0 0 0 0  0 1 0 0 0  0 0 1 0 0  0 0 0 20 -10" },
];

export function GooFilterDefs() {
  return (
    <svg aria-hidden="true" focusable="false" width="0" height="0" style={{ position: "absolute", width: 0, height: 0 }}>
      <defs>
        {filters.map((f) => (
          <filter id={f.id} key={f.id}>
            <feGaussianBlur in="SourceGraphic" stdDeviation={f.deviation} result="blur" />
            <feColorMatrix in="blur" mode="matrix" values={f.matrix} result="goo" />
            <feComposite in="SourceGraphic" in2="goo" operator="atop" />
          </filter>
        ))}
      </defs>
    </svg>
  );
}
