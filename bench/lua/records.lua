-- Records and user calls (same work as records.vorlan).
local function area(b)
  return (b.hi.x - b.lo.x) * (b.hi.y - b.lo.y)
end

local function depth_sum(k)
  if k == 0 then
    return 0
  end
  return k + depth_sum(k - 1)
end

local function main(n, depth)
  local total = 0
  local i = 0
  while i < n do
    local b = { lo = { x = i, y = 1 }, hi = { x = i + 3, y = i % 5 + 2 }, label = "box" }
    total = total + area(b) + depth_sum(depth)
    i = i + 1
  end
  return total
end
return main
